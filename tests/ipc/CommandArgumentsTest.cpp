// The checks of the local commands' arguments: the pieces (ports, numbers,
// truth values, addresses) as the commands read them, and the refusals that
// name what a well-formed argument does not find in the table or the list.
#include "ipc/CommandArguments.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/ConnectionState.h"
#include "support/ClientFactsStub.h"
#include "support/CommandHostStub.h"
#include "support/TableEntries.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

namespace {

// A check's outcome as one text: "=" and the value read, or the refusal.
wxString shown(const Checked<int>& c) { return c ? wxString::Format("=%d", *c) : c.reply(); }
wxString shown(const Checked<long>& c) { return c ? wxString::Format("=%ld", *c) : c.reply(); }
wxString shown(const Checked<bool>& c) { return c ? wxString(*c ? "=true" : "=false") : c.reply(); }
// The host and port are joined with "|" rather than ":", so a host that itself holds colons, such
// as an IPv6 address, still reads apart from its port in the expected texts.
wxString shown(const Checked<cmdargs::HostPort>& c) {
    return c ? wxString::Format("=%s|%d", c->host, c->port) : c.reply();
}
// An accepted hub address shows which kind it was read as, by the tetherly flag, followed by the
// stored entry text; for a host that entry already carries its port, as in "hub.lan:7575".
wxString shown(const Checked<cmdargs::HubAddress>& c) {
    if (!c) return c.reply();
    return (c->tetherly ? "=tetherly " : "=server ") + c->entry;
}
// A Refusal is true when it holds refusal text; an empty one shows "=ok", which is what the
// tables' null expectations turn into.
wxString shown(const Refusal& r) { return r ? *r : wxString("=ok"); }

// Each row pairs one reader with the raw argument text and the expected shown form, so a reader's
// accepted value and its exact refusal wording are checked in one table.
TEST(CommandArguments, PiecesReadAsTheCommandsReadThem) {
    using Check = wxString (*)(const wxString&);
    // The port cases show that only plain digits from 1 to 65535 pass: a leading blank, a plus
    // sign and a long run of leading zeros are all refused, and the refusal always quotes the text
    // as given.
    const Check port = [](const wxString& t) { return shown(cmdargs::port(t)); };
    // Bounds are -5 and 70000 here; unlike a port, surrounding blanks and a plus sign are
    // accepted, and text far beyond a 64-bit range is reported with the same out-of-range wording
    // rather than wrapping.
    const Check number = [](const wxString& t) { return shown(cmdargs::wholeNumber(t, "value", -5, 70000)); };
    // Only "TRUE", "FALSE", "1" and "0" pass, and letter case counts ("true" is refused); "flush"
    // is the field name that the refusal puts in front of the quoted text.
    const Check truth = [](const wxString& t) { return shown(cmdargs::truth(t, "flush")); };
    // 7573 is the port used when the text has none; a bare IPv6 address, with several colons and
    // no brackets, is taken whole as the host with that default port, while a trailing ":" with
    // nothing after it is an empty port.
    const Check client = [](const wxString& t) { return shown(cmdargs::hostPort(t, 7573)); };
    // Per the cases, a host is lower-cased, trimmed and given 7575 when no port is written, while
    // the base58 identifier-PIN form is kept exactly as typed and flagged as that kind.
    const Check hub = [](const wxString& t) { return shown(cmdargs::hubAddress(t)); };
    const Check quoted = [](const wxString& t) { return cmdargs::quoted(t); };
    // Shared tail of every port refusal, used by both the port reader and the host-and-port
    // reader, whose bad ports give the same wording.
    const wxString notPort = " is not a number from 1 to 65535";
    const struct {
        Check check;
        wxString text;
        wxString shown;
    } cases[] = {
        {port, "1", "=1"},
        {port, "65535", "=65535"},
        {port, "0", "ERROR: port \"0\"" + notPort},
        {port, "65536", "ERROR: port \"65536\"" + notPort},
        {port, "abc", "ERROR: port \"abc\"" + notPort},
        {port, "", "ERROR: port \"\"" + notPort},
        {port, " 80", "ERROR: port \" 80\"" + notPort},
        {port, "+80", "ERROR: port \"+80\"" + notPort},
        {port, "0000000000080", "ERROR: port \"0000000000080\"" + notPort},
        {number, " -5 ", "=-5"},
        {number, "+70000", "=70000"},
        {number, "-6", "ERROR: value \"-6\" is not a whole number from -5 to 70000"},
        {number, "70001", "ERROR: value \"70001\" is not a whole number from -5 to 70000"},
        {number, "99999999999999999999999",
         "ERROR: value \"99999999999999999999999\" is not a whole number from -5 to 70000"},
        {number, "12x", "ERROR: value \"12x\" is not a whole number from -5 to 70000"},
        {number, "-", "ERROR: value \"-\" is not a whole number from -5 to 70000"},
        {number, "", "ERROR: value \"\" is not a whole number from -5 to 70000"},
        {truth, "TRUE", "=true"},
        {truth, "1", "=true"},
        {truth, "FALSE", "=false"},
        {truth, "0", "=false"},
        {truth, "true", "ERROR: flush \"true\" is not TRUE, FALSE, 1 or 0"},
        {truth, "", "ERROR: flush \"\" is not TRUE, FALSE, 1 or 0"},
        {client, " 10.0.0.9 ", "=10.0.0.9|7573"},
        {client, "client.lan:8000", "=client.lan|8000"},
        {client, "[fe80::1%eth0]:9", "=[fe80::1%eth0]|9"},
        {client, "[fe80::1]", "=[fe80::1]|7573"},
        {client, "fe80::1", "=fe80::1|7573"},  // bare IPv6: no port
        {client, "host:", "ERROR: port \"\"" + notPort},
        {client, ":7000", "ERROR: address \":7000\" has no host"},
        {client, "[fe80::1]x", "ERROR: address \"[fe80::1]x\" has text after its \"]\""},
        {client, "[]:7", "ERROR: host \"[]\" is not a host name or address"},
        {client, "a b:7", "ERROR: host \"a b\" is not a host name or address"},
        {client, "host/../x", "ERROR: host \"host/../x\" is not a host name or address"},
        {hub, " Hub.LAN ", "=server hub.lan:7575"},
        {hub, "[FE80::1]:7574", "=server [fe80::1]:7574"},
        {hub, "7Ekp3QHyKmXXyAFR9wJd-5pQz", "=tetherly 7Ekp3QHyKmXXyAFR9wJd-5pQz"},
        {hub, "abcdefghij-klmnopqrs0",  // the shape of one, but "0" is no base58 digit
         "ERROR: \"abcdefghij-klmnopqrs0\" is not a Tetherly address (<identifier>-<PIN> in base58)"},
        {hub, " ", "ERROR: Specify <address>[:port] | <Tetherly address>"},
        {hub, "host:abc", "ERROR: port \"abc\"" + notPort},
        {quoted, "plain", "\"plain\""},
        {quoted, "say \"hi\\\"", "\"say \\\"hi\\\\\\\"\""},
        {quoted, wxString::FromUTF8("\x1b[2J\xc2\x9b\n"), "\"\\x1b[2J\\u009b\\n\""},
        {quoted, wxString('x', 200), "\"" + wxString('x', 120) + "[cut]\""},
    };
    // SCOPED_TRACE puts the input text into any failure message, since many rows share one reader
    // and one expected shape.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.ToStdString());
        EXPECT_EQ(c.check(c.text), c.shown);
    }
}

// extraArguments counts the command word itself as a field, so EXIT with 1 field passes and with 2
// is refused; DEVICE INFO with 3 fields has 2 arguments, one more than it takes.
TEST(CommandArguments, ExtraArgumentsAreRefusedWhereACommandTakesNone) {
    const struct {
        const char* word;
        size_t fields;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"EXIT", 1, nullptr},
        {"EXIT", 2, "ERROR: EXIT takes no arguments"},
        {"AUTOFIND", 2, "ERROR: AUTOFIND takes no arguments"},
        {"DEVICE INFO", 2, nullptr},
        {"DEVICE INFO", 3, "ERROR: DEVICE INFO takes at most 1 argument, not 2 (a comma starts the next one)"},
        {"USE", 4, "ERROR: USE takes at most 2 arguments, not 3 (a comma starts the next one)"},
        {"CONFIG_WRITE_INT", 4, nullptr},
        // Reports and commands that take the rest of the line read what they need.
        {"LIST", 4, nullptr},
        {"VERSION", 2, nullptr},
        {"CONFIG_WRITE_STRING", 4, nullptr},
        {"CUSTOM COMMAND", 4, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " with " + std::to_string(c.fields) + " fields");
        // A null refusal in the table stands for acceptance and is compared as "=ok", the form
        // shown gives an empty Refusal.
        EXPECT_EQ(shown(cmdargs::extraArguments(c.word, c.fields)), c.refusal ? c.refusal : "=ok");
    }
}

// Every case here looks up one connection, id 3, with login host name "labhub", host text
// "labhub.local", port 7575 and serial "SER-1", which has one present device at address 9.
class CommandArgumentsTargets : public ::testing::Test {
protected:
    void SetUp() override {
        temp.emplace("kxargs");
        // The host stub is built over temp's settings, so temp must be emplaced first; the facts
        // stub gives connection 3 the peer address 192.168.1.5.
        host.emplace(temp->settings(), facts, testapp::bus());
        auto entry = std::make_unique<ConnectionState>();
        ConnectionEvent& server = entry->serverInfo;
        server.connectionId = 3;
        server.serverName = "Lab Hub";
        server.serverSerial = "SER-1";
        server.hostname = "labhub";
        server.host = "labhub.local";  // the text the connection was made to
        server.port = 7575;
        DeviceEvent device;
        device.address = 9;
        device.connectionId = 3;
        // The device is marked present so that lookups by address find it as one the server
        // announced.
        device.state = DeviceEvent::statePresent;
        entry->devices.push_back(device);
        // The table lock is held for the placement, as every other table change in these tests
        // does.
        ServerTable::Lock lock(host->table);
        kxtest::placeEntry(host->table, std::move(entry));
    }

    // Kept optional so SetUp can build them in order; members are destroyed in reverse order, so
    // host goes before facts and temp, which it refers to.
    std::optional<kxtest::TempSettings> temp;
    kxtest::ClientFactsStub facts{{{3, "192.168.1.5"}}};  // the peer's address
    std::optional<kxtest::CommandHostStub> host;
};

TEST_F(CommandArgumentsTargets, WellFormedArgumentsNameWhatTheClientHas) {
    using Check = std::function<Refusal(CommandHost&)>;
    // The stored manual hub list: entries separated by commas, each a host with its port or an
    // identifier-PIN address.
    const wxString list = "hub.lan:7575,7Ekp3QHyKmXXyAFR9wJd-5pQz,[fe80::1]:7574";
    const struct {
        const char* name;
        Check check;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"device", [](CommandHost& h) { return cmdargs::unknownDevice(h, 9, 3, "labhub.9"); }, nullptr},
        {"no device", [](CommandHost& h) { return cmdargs::unknownDevice(h, 8, 3, "labhub.8"); },
         "FAILED: no device \"labhub.8\""},
        {"no connection", [](CommandHost& h) { return cmdargs::unknownDevice(h, 9, 4, "17179869193"); },
         "FAILED: no device \"17179869193\""},
        {"server name", [](CommandHost& h) { return cmdargs::serverName(h, " Lab Hub\t"); }, nullptr},
        {"other name", [](CommandHost& h) { return cmdargs::serverName(h, "lab hub"); },
         "FAILED: no server \"lab hub\""},
        {"no name", [](CommandHost& h) { return cmdargs::serverName(h, " "); }, "ERROR: Specify <server name>"},
        {"every server", [](CommandHost& h) { return cmdargs::stopUsingAll(h, ""); }, nullptr},
        {"server host", [](CommandHost& h) { return cmdargs::stopUsingAll(h, "labhub.local:7575"); }, nullptr},
        {"other port", [](CommandHost& h) { return cmdargs::stopUsingAll(h, "labhub.local:7000"); },
         "FAILED: no server \"labhub.local:7000\""},
        {"serial", [](CommandHost& h) { return cmdargs::listReverse(h, "SER-1"); }, nullptr},
        {"other serial", [](CommandHost& h) { return cmdargs::listReverse(h, "ser-1"); },
         "FAILED: no server with serial \"ser-1\""},
        {"client", [](CommandHost& h) { return cmdargs::reverseClient(h, "SER-1", "[fe80::1]:7573"); }, nullptr},
        {"client of no server", [](CommandHost& h) { return cmdargs::reverseClient(h, "SER-2", "10.0.0.9"); },
         "FAILED: no server with serial \"SER-2\""},
        {"client without brackets", [](CommandHost& h) { return cmdargs::reverseClient(h, "SER-1", "fe80::1"); },
         "ERROR: client \"fe80::1\" is an IPv6 address without brackets: write [address]:port"},
        {"client port", [](CommandHost& h) { return cmdargs::reverseClient(h, "SER-1", "host:x"); },
         "ERROR: port \"x\" is not a number from 1 to 65535"},
        {"client missing", [](CommandHost& h) { return cmdargs::reverseClient(h, "SER-1", ""); },
         "ERROR: Specify <server serial>,<client[:port]>"},
        // The host name from the login, or the peer's address, with the
        // port of the connection; the host text only when the login named
        // no host.
        {"rename", [](CommandHost& h) { return cmdargs::serverRename(h, "labhub:7575", "New"); }, nullptr},
        {"rename by peer", [](CommandHost& h) { return cmdargs::serverRename(h, "192.168.1.5:7575", "New"); }, nullptr},
        {"rename by host text", [](CommandHost& h) { return cmdargs::serverRename(h, "labhub.local:7575", "New"); },
         "FAILED: no server \"labhub.local:7575\""},
        {"rename on another port", [](CommandHost& h) { return cmdargs::serverRename(h, "labhub:7574", "New"); },
         "FAILED: no server \"labhub:7574\""},
        {"rename without name", [](CommandHost& h) { return cmdargs::serverRename(h, "labhub:7575", " "); },
         "ERROR: Specify <hubaddress:port>,<new name>"},
        {"rename without port", [](CommandHost& h) { return cmdargs::serverRename(h, "labhub", "New"); },
         "ERROR: Specify <hubaddress:port>,<new name>"},
        {"rename to a control", [](CommandHost& h) { return cmdargs::serverRename(h, "labhub:7575", "a\x1b"); },
         "ERROR: new name \"a\\x1b\" has control characters"},
        {"connection", [](CommandHost& h) { return cmdargs::connectionQuery(h, "3"); }, nullptr},
        {"other connection", [](CommandHost& h) { return cmdargs::connectionQuery(h, "4"); },
         "FAILED: no connection 4"},
        {"connection 0", [](CommandHost& h) { return cmdargs::connectionQuery(h, "0"); },
         "ERROR: connection id \"0\" is not a number from 1 to 65535"},
        {"listed hub", [&](CommandHost&) { return cmdargs::manualHubRemove("HUB.lan", list); }, nullptr},
        {"listed Tetherly address",
         [&](CommandHost&) { return cmdargs::manualHubRemove("7Ekp3QHyKmXXyAFR9wJd-5pQz", list); }, nullptr},
        {"listed IPv6 hub", [&](CommandHost&) { return cmdargs::manualHubRemove("[fe80::1]:7574", list); }, nullptr},
        {"unlisted port", [&](CommandHost&) { return cmdargs::manualHubRemove("hub.lan:7576", list); },
         "FAILED: no manual hub \"hub.lan:7576\""},
        {"unlisted hub", [&](CommandHost&) { return cmdargs::manualHubRemove("hub", list); },
         "FAILED: no manual hub \"hub:7575\""},
    };
    // Each case is run against the same host; 17179869193 in the "no connection" case is 4 << 32 |
    // 9, connection 4 (which does not exist) and device 9.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null refusal means the argument names something the client has; otherwise the exact
        // FAILED or ERROR text is compared, including the argument echoed as given.
        EXPECT_EQ(shown(c.check(*host)), c.refusal ? c.refusal : "=ok");
    }
}

// The command word is matched without regard to case ("user" passes), but the traceMsgs value must
// be exactly "on" or "off", DRIVER needs text after its comma, and a leading blank makes the whole
// rest unknown.
TEST(CommandArguments, CustomCommandsAreOnesSomebodyTakes) {
    const struct {
        const char* rest;
        bool accepted;
    } cases[] = {
        {"USER,traceMsgs=on", true},
        {"user,traceMsgs=off", true},
        {"DRIVER,anything", true},
        {"USER,traceMsgs=ON", false},
        {"USER,", false},
        {"DRIVER,", false},
        {" USER,traceMsgs=on", false},
        {"", false},
        {"something", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        const Refusal refusal = cmdargs::customCommand(c.rest);
        // An empty Refusal means accepted, so its negation is compared against the accepted flag.
        EXPECT_EQ(!refusal, c.accepted);
        if (refusal) {
            // Every refusal names the rest through quoted, the same escaping the argument readers
            // use, and lists the three accepted shapes.
            EXPECT_EQ(*refusal, "ERROR: custom command " + cmdargs::quoted(c.rest) +
                                    " is none of DRIVER,<text>, USER,traceMsgs=on and USER,traceMsgs=off");
        }
    }
}

}  // namespace
