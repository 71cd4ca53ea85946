// Configuration keys made from server texts: ordinary names give the plain
// keys, hostile ones cannot reach any other key.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "state/ConfigKeys.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

namespace {

using configkeys::Hook;

TEST(ConfigKeys, OrdinaryNamesGiveThePlainKeys) {
    const auto rules = configkeys::autoUseKeys("SER-1|eth0", 0x5678, 0x1234, 7);
    ASSERT_TRUE(rules);
    // Decimal ids, product first.
    EXPECT_EQ(rules->devicePort, "/AutoShare/SER-1|eth0.22136.4660.7");
    EXPECT_EQ(rules->device, "/AutoShare/SER-1|eth0.22136.4660");
    EXPECT_EQ(rules->port, "/AutoShare/SER-1|eth0.7");
    EXPECT_EQ(rules->server, "/AutoShare/SER-1|eth0");
    EXPECT_EQ(configkeys::autoUseServerKey("Lab Server"), std::optional<wxString>("/AutoShare/Lab Server"));
    EXPECT_STREQ(configkeys::autoUseAll, "/AutoShare/All");

    struct Case {
        Hook hook;
        std::vector<wxString> keys;
    };
    // Four-digit lower-case hex ids, vendor first.
    const Case cases[] = {
        {Hook::beforeBind,
         {"/Events/onClientBeforeBind.04b4.00ab.12.Lab Server", "/Events/onClientBeforeBind.04b4.00ab",
          "/Events/onClientBeforeBind.Lab Server"}},
        {Hook::afterBind,
         {"/Events/onClientAfterBind.04b4.00ab.12.Lab Server", "/Events/onClientAfterBind.04b4.00ab",
          "/Events/onClientAfterBind.Lab Server"}},
        {Hook::beforeUnbind,
         {"/Events/onClientBeforeUnbind.04b4.00ab.12.Lab Server", "/Events/onClientBeforeUnbind.04b4.00ab",
          "/Events/onClientBeforeUnbind.Lab Server"}},
        {Hook::afterUnbind,
         {"/Events/onClientAfterUnbind.04b4.00ab.12.Lab Server", "/Events/onClientAfterUnbind.04b4.00ab",
          "/Events/onClientAfterUnbind.Lab Server"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(configkeys::hookKeys(c.hook, 0x04B4, 0x00AB, 12, "Lab Server"), c.keys) << c.keys[1];
}

TEST(ConfigKeys, HostileNamesAreEscapedOrRefused) {
    struct Case {
        const char* name;
        std::optional<wxString> part;  // unset: refused
    };
    const Case cases[] = {
        {"a/b", wxString("a%2Fb")},
        {"/", wxString("%2F")},
        {"100%", wxString("100%25")},
        {"a%2Fb", wxString("a%252Fb")},  // never the same key as "a/b"
        {"%s%n", wxString("%25s%25n")},
        {"...", wxString("...")},
        {"a..b", wxString("a..b")},
        {"", std::nullopt},  // "/AutoShare/" would be the group itself
        {"../x", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"x/../All", std::nullopt},
        {"x/./y", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\x7f", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "name '" << c.name << "'");
        EXPECT_EQ(configkeys::serverPart(c.name), c.part);
        const auto rules = configkeys::autoUseKeys(c.name, 1, 2, 3);
        const std::vector<wxString> hooks = configkeys::hookKeys(Hook::afterBind, 2, 1, 3, c.name);
        if (!c.part) {
            EXPECT_FALSE(rules);
            EXPECT_FALSE(configkeys::autoUseServerKey(c.name));
            // Only the key without the server is left.
            EXPECT_EQ(hooks, std::vector<wxString>{"/Events/onClientAfterBind.0002.0001"});
            continue;
        }
        ASSERT_TRUE(rules);
        EXPECT_EQ(rules->server, "/AutoShare/" + *c.part);
        EXPECT_EQ(rules->devicePort, "/AutoShare/" + *c.part + ".1.2.3");
        ASSERT_EQ(hooks.size(), 3u);
        EXPECT_EQ(hooks[0], "/Events/onClientAfterBind.0002.0001.3." + *c.part);
        EXPECT_EQ(hooks[2], "/Events/onClientAfterBind." + *c.part);
    }
    // A C1 control character (U+0085, next line) is refused as well.
    EXPECT_FALSE(configkeys::serverPart(wxString::FromUTF8("a\xC2\x85")));
    // Other non-ASCII text stays as it is.
    EXPECT_EQ(configkeys::serverPart(wxString::FromUTF8("Caf\xC3\xA9")), wxString::FromUTF8("Caf\xC3\xA9"));
}

// No rule key of one server may be a rule key of another: a server text
// that ends in "." and digits (the port rule of "KXS-A.260" for port 7531
// would be the device rule of "KXS-A" for 260:7531) and "All" (whose server
// rule would be the rule for every server) have their rules refused, once
// with a warning that says why. Their hook keys for one device stay: those
// put the server last and never meet; the hook for all devices of a server
// ending in "." and digits goes as its rules do.
TEST(ConfigKeys, RulesThatCouldReadAsAnotherServersAreRefused) {
    testapp::LogCapture log;
    struct Case {
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        {"KXS-A.260", true},  {"KXS-A.260.7531", true},
        {"192.0.2.55", true}, {"SER-1|eth0.100", true},
        {"kx-case.0", true},  {"All", true},
        {"KXS-A", false},     {"KXS-A.", false},
        {"KXS-A.26x", false}, {"1234", false},
        {"SER-1", false},     {"All.x", false},
        {"v1.2b", false},     {"all", true},
        {"ALL", true},  // the file ignores case
    };
    int refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!configkeys::autoUseKeys(c.name, 260, 7531, 4), c.refused);
        EXPECT_EQ(!configkeys::autoUseServerKey(c.name), c.refused);
        const bool named = wxStricmp(c.name, "All") == 0;
        EXPECT_EQ(configkeys::hookKeys(Hook::afterBind, 1, 2, 3, c.name).size(), c.refused && !named ? 2u : 3u);
        if (c.refused) ++refusals;
    }
    // Said once per server, naming it and the reason.
    EXPECT_EQ(log.count("Auto-use rules of server"), refusals);
    EXPECT_EQ(log.count("Auto-use rules of server \"KXS-A.260\" refused: it ends in \".\" and digits"), 1);
    EXPECT_EQ(log.count("Auto-use rules of server \"All\" refused"), 1);

    // Among the texts that are kept, no two servers share a key, in any case.
    std::set<wxString> seen;
    int kept = 0;
    for (const Case& c : cases) {
        if (c.refused) continue;
        ++kept;
        for (uint32_t address : {4u, 260u, 7531u}) {
            const auto keys = configkeys::autoUseKeys(c.name, 260, 7531, address);
            ASSERT_TRUE(keys);
            for (const wxString& key : {keys->devicePort, keys->device, keys->port, keys->server}) {
                seen.insert(key.Lower());
                EXPECT_NE(key.Lower(), wxString(configkeys::autoUseAll).Lower());
            }
        }
    }
    // Each server: one server, one device and three port and device-on-port keys.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kept) * 8u);
}

// The hook for every device of a server is "/Events/<hook>.<server>", and a
// device's are "/Events/<hook>.<vid>.<pid>" and
// "/Events/<hook>.<vid>.<pid>.<address>.<server>": a server whose text
// begins as "vid.pid" would run a device's hook as its own (a device's
// hook may well run as root). Such texts, and those ending in "." and
// digits, keep only the two keys that name one device; said once each.
TEST(ConfigKeys, ServerHookKeysThatCouldBeADevicesAreRefused) {
    testapp::LogCapture log;
    struct Case {
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        {"1234.5678", true},       {"04b4.00ab", true},   {"04B4.00AB", true},  // the file ignores case
        {"1234.5678.7.Lab", true}, {"abcd.ef01.", true},  {"Lab.7", true},
        {"Lab-1234.abcd", false},  {"1234.56g7", false},  {"1234.5678x", false},
        {"123g.5678x", false},     {"12345.678x", false}, {"Lab", false},
        {"1234", false},           {"Lab.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (Hook hook : {Hook::beforeBind, Hook::afterBind, Hook::beforeUnbind, Hook::afterUnbind}) {
            const std::vector<wxString> keys = configkeys::hookKeys(hook, 0x1234, 0x5678, 7, c.name);
            ASSERT_EQ(keys.size(), c.refused ? 2u : 3u);
            const wxString device = keys[1];
            EXPECT_EQ(keys[0], device + ".7." + c.name);
            if (!c.refused) {
                EXPECT_EQ(keys[2], device.BeforeFirst('.') + "." + c.name);
            }
        }
        EXPECT_EQ(log.count(wxString::Format("Client hooks of server \"%s\" for all its devices refused", c.name)),
                  c.refused ? 1 : 0);
    }
    // A kept server's own hook is no device's hook of server "Lab".
    const std::vector<wxString> lab = configkeys::hookKeys(Hook::beforeBind, 0x1234, 0x5678, 7, "Lab");
    for (const Case& c : cases) {
        if (c.refused) continue;
        const wxString own = configkeys::hookKeys(Hook::beforeBind, 1, 2, 3, c.name)[2].Lower();
        EXPECT_NE(own, lab[0].Lower()) << c.name;
        EXPECT_NE(own, lab[1].Lower()) << c.name;
    }
}

// Written and read back through the configuration file, an escaped name
// stays one entry of its own group and touches no other key.
TEST(ConfigKeys, EscapedKeysStayInTheirGroup) {
    kxtest::TempSettings temp("kxkeys");
    Settings& settings = temp.settings();
    ASSERT_TRUE(settings.writeString("/AutoShare/All", "0"));
    ASSERT_TRUE(settings.writeString("/General/AdminMode", "0"));
    for (const char* name : {"../General/AdminMode", "x/../All", "a/b", "/General/AdminMode"}) {
        SCOPED_TRACE(name);
        const auto key = configkeys::autoUseServerKey(name);
        if (key) {
            ASSERT_TRUE(settings.writeString(*key, "1"));
        }
    }
    EXPECT_EQ(settings.readString("/AutoShare/All", ""), "0");
    EXPECT_EQ(settings.readString("/General/AdminMode", ""), "0");
    EXPECT_EQ(settings.readString("/AutoShare/a%2Fb", ""), "1");
    EXPECT_EQ(settings.readString("/AutoShare/%2FGeneral%2FAdminMode", ""), "1");
    wxString unchanged;
    EXPECT_FALSE(settings.readString("/AutoShare/a/b", unchanged));
}

}  // namespace
