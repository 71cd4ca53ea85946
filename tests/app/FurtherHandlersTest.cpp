// LocalApplication's further device and server handlers, driven with real
// events on the test bus and a real configuration file: what each posts for
// the connections, what it writes, and what it refuses.
#include <gtest/gtest.h>
#include <wx/event.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/LocalApplication.h"
#include "app/TempApp.h"
#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/DriverPayloads.h"
#include "events/LinkPayloads.h"
#include "os/Process.h"
#include "state/ConfigKeys.h"
#include "support/CharacterType.h"
#include "support/EventRecorder.h"
#include "support/StateEvents.h"
#include "support/TableEntries.h"
#include "support/UseLinkRecorder.h"
#include "support/WxTestApp.h"

namespace {

using kxtest::event;

class FakeDriverApp : public LocalApplication {
public:
    explicit FakeDriverApp(wxEvtHandler* bus) : LocalApplication(bus) {}
    // Always reports success without doing anything, so any handler that needs the driver goes on
    // as if it were there, and the test can read the count.
    bool ensureDriver() override {
        ++driverRequests;
        return true;
    }
    // CustomCommandsReachDriverAndUser expects exactly one request over its five commands.
    int driverRequests = 0;
};

// Builds the payload used for custom device events, renames and hook edits. The fixture's table
// only knows connection 3 with a device at address 7, so any other pair names no device.
AddressConnIdStringPayload addressText(uint16_t connectionId, uint32_t address, const wxString& text) {
    AddressConnIdStringPayload p;
    p.connectionId = connectionId;
    p.address = address;
    p.string = text;
    return p;
}

// Each test starts with one server on connection 3, named "Lab", whose serial holds shell quotes
// and a command substitution. It has one device at address 7, vendor 0x04b4, product 0x00ab,
// serial "DEV-SN".
class FurtherHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settling first lets events left over from an earlier test drain before the recorder is
        // cleared, so they can't be counted here.
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
        auto entry = std::make_unique<ConnectionState>();
        entry->serverInfo.connectionId = 3;
        entry->serverInfo.serverName = "Lab";
        entry->serverInfo.serverSerial = serial;
        DeviceEvent d;
        d.connectionId = 3;
        d.address = 7;
        d.state = 1;
        d.idVendor = 0x04b4;
        d.idProduct = 0x00ab;
        d.deviceSerial = "DEV-SN";
        d.serverSerial = serial;
        entry->devices.push_back(d);
        // The lock lives to the end of SetUp, so the entry is placed while the table is held.
        ServerTable::Lock lock(app.serverTable());
        kxtest::placeEntry(app.serverTable(), std::move(entry));
    }

    // Reads the configuration file from disk rather than the in-memory settings, so tests can tell
    // whether a change was written out.
    std::string fileText() const {
        std::ifstream in(temp.configPath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Handles the hook edits the device event posted, as the bus would.
    void applyHookEdits() {
        // onCustomDeviceEvent only posts hook edits; nothing is stored until each recorded payload
        // is handed to onEditClientHook. Settling first makes sure the posted edits have reached
        // the recorder.
        ASSERT_TRUE(testapp::settle());
        for (const auto& p : recorder.payloads<AddressConnIdStringPayload>(EVT_EDIT_CLIENT_HOOK))
            app.onEditClientHook(*event(EVT_EDIT_CLIENT_HOOK, p));
    }

    // Pasted unquoted into a shell, this serial would break out of the quotes and run "touch
    // pwned".
    const wxString serial = "SER'; touch pwned; echo '$(id)";
    kxtest::EventRecorder recorder;
    // Must stay declared before app: members are initialised in declaration order, and app is
    // bound to temp.app().
    kxtest::TempApp<FakeDriverApp> temp{testapp::bus(), "kxfurther"};
    FakeDriverApp& app = temp.app();
};

// Keywords match only in lower case, so "Port=On" goes to the server as a custom event. There,
// vendor and product become four lowercase hex digits while $ADDRESS$ stays as written:
// "v$VENDOR_ID$p$PRODUCT_ID$a$ADDRESS$" gives "v04b4p00aba$ADDRESS$". In a hook edit every
// $ADDRESS$ becomes the decimal 7.
TEST_F(FurtherHandlersTest, CustomDeviceEventKeywordsAndTexts) {
    struct Case {
        const char* text;
        int eventId;
        wxString posted;  // the text of an AddressConnIdStringPayload, when that is what is posted
    };
    const Case cases[] = {
        {"power_cycle_port", EVT_POWER_CYCLE_PORT, ""},
        {"claim_port", EVT_CLAIM_PORT, ""},
        {"release_port", EVT_RELEASE_PORT, ""},
        {"autoprobe_off", EVT_AUTOPROBE_OFF, ""},
        {"autoprobe_on", EVT_AUTOPROBE_ON, ""},
        {"port=on", EVT_PORT_POWER_CONTROL, ""},
        {"port=off", EVT_PORT_POWER_CONTROL, ""},
        {"Port=On", EVT_SET_SERVER_CUSTOM_EVENT, "Port=On"},
        {"v$VENDOR_ID$p$PRODUCT_ID$a$ADDRESS$", EVT_SET_SERVER_CUSTOM_EVENT, "v04b4p00aba$ADDRESS$"},
        {"OnClientAfterBind.$VENDOR_ID$=run $ADDRESS$ $ADDRESS$", EVT_EDIT_CLIENT_HOOK,
         "OnClientAfterBind.04b4=run 7 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        recorder.clear();
        auto ev = event(EVT_CUSTOM_DEVICE_EVENT, addressText(3, 7, c.text));
        app.onCustomDeviceEvent(*ev);
        // The handler skips the event, so further handlers bound to it still see it.
        EXPECT_TRUE(ev->GetSkipped());
        ASSERT_TRUE(testapp::settle());
        ASSERT_EQ(recorder.events().size(), 1u);
        EXPECT_EQ(recorder.events()[0]->GetId(), c.eventId);
        if (c.eventId == EVT_PORT_POWER_CONTROL) {
            const auto p = recorder.payloads<PortPowerControlPayload>(c.eventId).at(0);
            // "port=on" must post action 1 and "port=off" action 0.
            EXPECT_EQ(p.action, wxString(c.text) == "port=on" ? 1 : 0);
            EXPECT_EQ(p.address, 7u);
            EXPECT_EQ(p.connectionId, 3);
        } else if (!c.posted.empty()) {
            const auto p = recorder.payloads<AddressConnIdStringPayload>(c.eventId).at(0);
            EXPECT_EQ(p.string, c.posted);
            EXPECT_EQ(p.address, 7u);
        } else {
            const auto p = recorder.payloads<QualifiedAddressPayload>(c.eventId).at(0);
            EXPECT_EQ(p.address, 7u);
            EXPECT_EQ(p.connectionId, 3);
        }
    }
    // Not in the table: nothing.
    recorder.clear();
    // Address 8 on connection 3, and address 7 on the unknown connection 4, name no device in the
    // table, so neither may post.
    app.onCustomDeviceEvent(*event(EVT_CUSTOM_DEVICE_EVENT, addressText(3, 8, "claim_port")));
    app.onCustomDeviceEvent(*event(EVT_CUSTOM_DEVICE_EVENT, addressText(4, 7, "claim_port")));
    ASSERT_TRUE(testapp::settle());
    EXPECT_TRUE(recorder.events().empty());
}

// A hook name is kept in the case it was written. The edit lands under /Events/ with the device's
// ids, and "=REMOVE" deletes the key both from the settings and from the file.
TEST_F(FurtherHandlersTest, HookEditFromADeviceEventIsStoredAndRemoved) {
    app.onCustomDeviceEvent(*event(EVT_CUSTOM_DEVICE_EVENT,
                                   addressText(3, 7, "onclientafterbind.$VENDOR_ID$.$PRODUCT_ID$=logger $ADDRESS$")));
    applyHookEdits();
    wxString value;
    // "onclientafterbind.$VENDOR_ID$.$PRODUCT_ID$=logger $ADDRESS$" is expected at key
    // "/Events/onclientafterbind.04b4.00ab" with value "logger 7".
    ASSERT_TRUE(app.settings().readString("/Events/onclientafterbind.04b4.00ab", value));
    EXPECT_EQ(value, "logger 7");
    EXPECT_NE(fileText().find("onclientafterbind.04b4.00ab=logger 7"), std::string::npos);

    recorder.clear();
    app.onCustomDeviceEvent(
        *event(EVT_CUSTOM_DEVICE_EVENT, addressText(3, 7, "onclientafterbind.$VENDOR_ID$.$PRODUCT_ID$=REMOVE")));
    applyHookEdits();
    EXPECT_FALSE(app.settings().readString("/Events/onclientafterbind.04b4.00ab", value));
    // Written out at once, like every other change.
    EXPECT_EQ(fileText().find("onclientafterbind"), std::string::npos);
}

// A file that cannot be opened reads as an empty string, which is what the comparisons below rely
// on when the output was never written.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "$SERVER_SERIAL$" in a hook edit, bare in the command, inside double
// quotes in the command and in the hook's name, for serials a shell would
// take apart. In the name it is the server as its hook keys name it, so the
// hook runs on the next use; in the command only a serial of letters,
// digits, ".", "_" and "-" goes in, as it is, and any other refuses the
// edit. No serial ever runs a command.
TEST_F(FurtherHandlersTest, AServerSerialInAHookEditRunsNothing) {
    // Collects the log so the refusals can be counted once all rounds are done.
    testapp::LogCapture log;
    const std::string dir = temp.dir();
    const std::string out = dir + "/out";
    const std::string pwned = dir + "/pwned";
    // Only the first serial is made solely of allowed characters. Each of the others tries one
    // shell form, double quotes, single quotes, backticks or $(...), to create the pwned file.
    const std::vector<wxString> serials = {
        "KXS-A.260_b",  // a bare word
        "S\"; touch " + pwned + "; \"",
        "S'; touch " + pwned + "; '",
        "S`touch " + pwned + "`",
        "S$(touch " + pwned + ")",
        serial,
    };
    struct Edit {
        const char* what;
        std::string text;
        bool serialInCommand;
    };
    const std::string deviceHook = "onClientBeforeBind.$VENDOR_ID$.$PRODUCT_ID$=";
    const Edit edits[] = {
        {"bare", deviceHook + "printf %s $SERVER_SERIAL$ > " + out, true},
        {"double quotes", deviceHook + "printf %s \"$SERVER_SERIAL$\" > " + out, true},
        {"key", "onClientBeforeBind.$SERVER_SERIAL$=printf %s ok > " + out, false},
    };
    // Each non-bare serial placed in a command must be refused: five serials times two command
    // edits gives ten refusals, checked against the log at the end.
    int refused = 0;
    for (const wxString& s : serials) {
        for (const Edit& e : edits) {
            SCOPED_TRACE(testing::Message() << e.what << ", serial " << s.utf8_string());
            // Clears the stored hooks and the previous round's output, so a result can only come
            // from this round.
            app.settings().deleteGroup("/Events");
            std::remove(out.c_str());
            {
                // The server's serial and the device's copy are changed together under the lock,
                // so whichever one the handlers read, they see the same value.
                ServerTable::Lock lock(app.serverTable());
                ConnectionState* entry = app.serverTable().findConnection(3);
                entry->serverInfo.serverSerial = s;
                entry->devices.front().serverSerial = s;
            }
            recorder.clear();
            app.onCustomDeviceEvent(*event(EVT_CUSTOM_DEVICE_EVENT, addressText(3, 7, wxString::FromUTF8(e.text))));
            applyHookEdits();
            // Using the device runs the stored before-bind hook, if any; that hook is the only
            // writer of out.
            app.deviceUse().onUseDevice(*event(EVT_USE_DEVICE, qualifiedAddress(7, 3)));

            // A hook key accepts every serial, and the bare one also goes into a command
            // unchanged. Any other serial in a command must leave no output, no posted edit and
            // nothing in the file.
            const bool bare = s == serials[0];
            if (!e.serialInCommand) {
                EXPECT_EQ(readAll(out), "ok");
            } else if (bare) {
                EXPECT_EQ(readAll(out), s.utf8_string());
            } else {
                ++refused;
                EXPECT_FALSE(std::ifstream(out).good());
                EXPECT_TRUE(recorder.payloads<AddressConnIdStringPayload>(EVT_EDIT_CLIENT_HOOK).empty());
                EXPECT_EQ(fileText().find("onClientBeforeBind"), std::string::npos);
            }
            // In all eighteen rounds no serial may create the pwned file.
            EXPECT_FALSE(std::ifstream(pwned).good());
        }
    }
    EXPECT_EQ(log.count("refused: the server serial is not made only of letters, digits"), refused);
}

// In a hook's name the placeholder is the server as its hook keys name it,
// for each way servers are named; a name with "=" would move the edit's
// split into the server's text and is refused.
TEST_F(FurtherHandlersTest, AServerHookKeyFollowsHowServersAreNamed) {
    // The hook key follows the qualification settings. With neither setting the serial is used
    // alone; byInterface appends "|" and the interface. byName uses the name as is, and with
    // byInterface too "Lab/1" becomes "Lab%2F1|eth0". "Lab=x" is refused.
    testapp::LogCapture log;
    struct Case {
        bool byName, byInterface;
        const char* serverName;
        const char* interfaceName;
        std::optional<wxString> part;  // the server in the key; unset: refused
    };
    const Case cases[] = {
        {false, false, "Lab", "eth0", serial},  // the hostile serial is harmless in a key
        {false, true, "Lab", "vlan7", serial + "|vlan7"},
        {true, false, "Lab Bench", "eth0", wxString("Lab Bench")},
        {true, true, "Lab/1", "eth0", wxString("Lab%2F1|eth0")},
        {true, false, "Lab=x", "eth0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverName);
        app.settings().deleteGroup("/Events");
        // Each case sets its own qualification; it is reset to none after the loop so other tests
        // see the default.
        app.serverTable().setQualification(c.byName, c.byInterface);
        {
            ServerTable::Lock lock(app.serverTable());
            ConnectionState* entry = app.serverTable().findConnection(3);
            entry->serverInfo.serverName = c.serverName;
            entry->serverInfo.interfaceName = c.interfaceName;
        }
        recorder.clear();
        app.onCustomDeviceEvent(
            *event(EVT_CUSTOM_DEVICE_EVENT, addressText(3, 7, "onClientAfterBind.$SERVER_SERIAL$=true")));
        applyHookEdits();
        // Where the after-bind hooks of every device of the server are looked for.
        const wxString serverHook =
            configkeys::hookKeys(configkeys::Hook::afterBind, 0x04b4, 0x00ab, 7,
                                 app.serverTable().qualifiedServerName(c.serverName, serial, c.interfaceName))
                .back();
        wxString command;
        if (c.part) {
            EXPECT_EQ(serverHook, "/Events/onClientAfterBind." + *c.part);
            EXPECT_TRUE(app.settings().readString(serverHook, command));
            EXPECT_EQ(command, "true");
        } else {
            EXPECT_TRUE(recorder.payloads<AddressConnIdStringPayload>(EVT_EDIT_CLIENT_HOOK).empty());
            EXPECT_EQ(log.count("refused: the server's name makes no hook key"), 1);
        }
    }
    // Back to the default, which the fixture's other tests assume.
    app.serverTable().setQualification(false, false);
}

// A hook command with text beyond ASCII runs as it was written, whether the
// locale can say it (C.UTF-8) or not (C).
TEST_F(FurtherHandlersTest, AHookCommandBeyondAsciiRunsAsWritten) {
    const std::string out = temp.dir() + "/greeting";
    // The literal is split because "\x9Fe" would be read as one hex escape and swallow the "e".
    const std::string greeting =
        "Gr\xC3\xBC\xC3\x9F"
        "e aus dem Labor";
    for (const char* locale : {"C", "C.UTF-8"}) {
        kxtest::CharacterType type(locale);
        // A locale the system cannot set is skipped rather than failed.
        if (!type.took) continue;
        SCOPED_TRACE(locale);
        std::remove(out.c_str());
        // The hook is run directly, with the text in single quotes, so the bytes printf writes can
        // be compared with the greeting unchanged.
        app.deviceUse().executeClientHook("/Events/onClientAfterBind.04b4.00ab",
                                          wxString::FromUTF8("printf '%s' '" + greeting + "' > " + out));
        EXPECT_EQ(readAll(out), greeting);
    }
}

// Only an "onClient" name with more after it, free of "/", spaces and line breaks, is written.
// Every refused case holding "=" logs "refused"; here that is six cases.
TEST_F(FurtherHandlersTest, HookEditsOnlyWriteClientHooks) {
    testapp::LogCapture log;
    struct Case {
        const char* text;
        const char* key;  // written there, or nullptr: refused
    };
    const Case cases[] = {
        {"onClientAfterUnbind.x_1-2=cmd", "/Events/onClientAfterUnbind.x_1-2"},
        {"no equals sign", nullptr},
        {"/General/AllowServerUseRequests=1", nullptr},
        {"General/AutoFind=1", nullptr},
        {"onClient/../../General/AllowServerUseRequests=1", nullptr},
        {"onClientX y=1", nullptr},
        {"onClient=1", nullptr},
        {"onClientAfterBind=two\nlines", nullptr},
    };
    int refused = 0;
    for (const Case& c : cases) {
        app.onEditClientHook(*event(EVT_EDIT_CLIENT_HOOK, addressText(3, 7, wxString::FromUTF8(c.text))));
        if (c.key) {
            wxString v;
            EXPECT_TRUE(app.settings().readString(c.key, v)) << c.text;
        } else if (wxString(c.text).Find('=') != wxNOT_FOUND) {
            ++refused;
        }
    }
    // None of the crafted keys may reach the General group, in memory or in the file.
    EXPECT_FALSE(app.settings().readBool("/General/AllowServerUseRequests", false));
    EXPECT_EQ(fileText().find("General"), std::string::npos);
    EXPECT_EQ(log.count("refused"), refused);
}

// Both ids and the device serial are posted with "DEV-SN" when qualifying by serial, and with an
// empty serial when not qualifying at all. With address qualification both ids become 0xFFFF and
// the serial stays empty, even with serial qualification on.
TEST_F(FurtherHandlersTest, RenameQualifiesTheNickname) {
    struct Case {
        bool byAddress, bySerial;
        uint16_t idVendor, idProduct;
        const char* serial;
    };
    const Case cases[] = {
        {false, true, 0x04b4, 0x00ab, "DEV-SN"}, {false, false, 0x04b4, 0x00ab, ""}, {true, true, 0xFFFF, 0xFFFF, ""}};
    for (const Case& c : cases) {
        recorder.clear();
        app.settings().writeBool("/General/QualifyNicknameByAddress", c.byAddress);
        app.settings().writeBool("/General/QualifyNicknameBySerial", c.bySerial);
        app.onDeviceRename(*event(EVT_DEVICE_RENAME, addressText(3, 7, "Scope")));
        ASSERT_TRUE(testapp::settle());
        const auto posted = recorder.payloads<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].idVendor, c.idVendor);
        EXPECT_EQ(posted[0].idProduct, c.idProduct);
        EXPECT_EQ(posted[0].deviceSerial, c.serial);
        EXPECT_EQ(posted[0].nickname, "Scope");
        EXPECT_EQ(posted[0].address, 7u);
        EXPECT_EQ(posted[0].connectionId, 3);
    }
    recorder.clear();
    // Address 99 names no device, so no nickname may be posted.
    app.onDeviceRename(*event(EVT_DEVICE_RENAME, addressText(3, 99, "Nobody")));
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(recorder.count(EVT_SET_DEVICE_NICKNAME), 0u);
}

TEST_F(FurtherHandlersTest, AutoFindTogglesBothBrowsers) {
    app.settings().writeBool("/General/AutoFind", true);
    // Starting from on, the first toggle must turn AutoFind off and the second back on.
    for (bool expectOn : {false, true}) {
        recorder.clear();
        app.onToggleAutoFind(*event(EVT_TOGGLE_AUTOFIND, StringPayload()));
        // The default is the opposite of the expected value, so a key that was never written
        // cannot pass.
        EXPECT_EQ(app.settings().readBool("/General/AutoFind", !expectOn), expectOn);
        ASSERT_TRUE(testapp::settle());
        const auto controls = recorder.payloads<LookupStateControlEvent>(EVT_LOOKUP_STATE_CONTROL);
        ASSERT_EQ(controls.size(), 2u);
        EXPECT_EQ(controls[0].name, "Bonjour");
        EXPECT_EQ(controls[1].name, "Bonjour SSL");
        // Both browsers get action 0 when turned on and action 1 when turned off.
        for (const auto& c : controls) EXPECT_EQ(c.action, expectOn ? 0u : 1u);
    }
}

TEST_F(FurtherHandlersTest, PowerCycleSwitchesOffThenOnAfterItsDelay) {
    QualifiedAddressPayload port;
    port.address = 7;
    port.connectionId = 3;
    app.onPortPowerControl(*event(EVT_POWER_CYCLE_PORT, port));
    // The "off" comes at once and the "on" only after the delay, so the test waits up to twenty
    // seconds for both.
    ASSERT_TRUE(recorder.waitForCount(EVT_PORT_POWER_CONTROL, 2, std::chrono::seconds(20)));
    const auto switched = recorder.payloads<PortPowerControlPayload>(EVT_PORT_POWER_CONTROL);
    ASSERT_EQ(switched.size(), 2u);
    EXPECT_EQ(switched[0].action, 0);
    EXPECT_EQ(switched[1].action, 1);
    for (const auto& s : switched) {
        EXPECT_EQ(s.address, 7u);
        EXPECT_EQ(s.connectionId, 3);
    }
}

TEST_F(FurtherHandlersTest, APowerCycleStoppedWithTheApplicationPostsNothingMore) {
    QualifiedAddressPayload port;
    port.address = 7;
    port.connectionId = 3;
    app.onPortPowerControl(*event(EVT_POWER_CYCLE_PORT, port));
    // Stopping right after the handler leaves only the immediate "off" posted. From then on
    // postAfter refuses new work and its callback never runs.
    app.delayedPosts.stop();
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(recorder.count(EVT_PORT_POWER_CONTROL), 1u);
    EXPECT_FALSE(app.delayedPosts.postAfter(std::chrono::milliseconds(0), [] { ADD_FAILURE(); }));
}

TEST_F(FurtherHandlersTest, CustomCommandsReachDriverAndUser) {
    struct Case {
        const char* text;
        int eventId;  // 0: nothing
        const char* rest;
    };
    // A prefix with nothing after it posts nothing, and neither does unknown text.
    const Case cases[] = {{"user,traceMsgs=on", EVT_USER_COMMAND, "traceMsgs=on"},
                          {"USER,", 0, ""},
                          {"driver,level=2", EVT_DRIVER_COMMAND, "level=2"},
                          {"DRIVER,", 0, ""},
                          {"something else", 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        recorder.clear();
        StringPayload p;
        p.string = c.text;
        auto ev = event(EVT_CUSTOM_COMMAND, p);
        app.onCustomCommand(*ev);
        EXPECT_TRUE(ev->GetSkipped());
        ASSERT_TRUE(testapp::settle());
        for (int id : {EVT_USER_COMMAND, EVT_DRIVER_COMMAND})
            EXPECT_EQ(recorder.strings(id), id == c.eventId ? std::vector<wxString>{c.rest} : std::vector<wxString>{});
    }
    // One driver request over the five cases.
    EXPECT_EQ(app.driverRequests, 1);

    // The state changes only on an exact "traceMsgs=on" or "traceMsgs=off"; the upper-case form
    // leaves it as it was.
    for (const char* text : {"traceMsgs=on", "TRACEMSGS=off", "traceMsgs=off"}) {
        auto ev = std::make_unique<wxThreadEvent>(wxEVT_THREAD, EVT_USER_COMMAND);
        ev->SetString(text);
        const bool before = app.traceDriverMessages();
        app.onTraceMessages(*ev);
        EXPECT_EQ(app.traceDriverMessages(), wxString(text) == "traceMsgs=on"    ? true
                                             : wxString(text) == "traceMsgs=off" ? false
                                                                                 : before);
    }
}

TEST_F(FurtherHandlersTest, SerialPortNamesOfOneDeviceAreJoined) {
    for (const char* name : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) {
        OsDeviceBoundEventPayload bound;
        bound.connectionId = 3;
        bound.address = 7;
        bound.osDeviceName = name;
        // Two names bound to the same device are kept joined by a comma, in the order they came.
        app.deviceUse().onOsDeviceBound(*event(EVT_OS_SERIAL_PORT_BOUND, bound));
    }
    OsDeviceBoundEventPayload unknown;
    unknown.connectionId = 9;
    unknown.osDeviceName = "/dev/ttyUSB9";
    // Connection 9 is not in the table; the test expects only the entry of connection 3 to change,
    // as checked below.
    app.deviceUse().onOsDeviceBound(*event(EVT_OS_SERIAL_PORT_BOUND, unknown));
    ServerTable::Lock lock(app.serverTable());
    EXPECT_EQ(app.serverTable().findConnection(3)->comPortNames.at(7), "/dev/ttyUSB0,/dev/ttyUSB1");
}

TEST_F(FurtherHandlersTest, AServerUseRequestNeedsARuleOrTheSetting) {
    testapp::LogCapture log;
    kxtest::UseLinkRecorder link;
    app.useRecords().setLink(&link);
    // Marks the use as asked for by the server and clears the link's calls first, so the returned
    // count covers this request only.
    const auto serverRequest = [&] {
        QualifiedAddressPayload p;
        p.connectionId = 3;
        p.address = 7;
        auto ev = event(EVT_USE_DEVICE, p);
        ev->SetExtraLong(serverUseRequestMark);
        link.calls.clear();
        app.deviceUse().onUseDevice(*ev);
        EXPECT_TRUE(testapp::settle());
        return link.count(kxtest::UseLinkRecorder::Kind::use);
    };
    EXPECT_EQ(serverRequest(), 0u);
    // The per-server rule key for "Lab" with the fixture's serial and no interface.
    const wxString serverKey = *configkeys::autoUseServerKey(app.serverTable().qualifiedServerName("Lab", serial, ""));
    for (const wxString& key : {wxString(configkeys::autoUseAll), serverKey}) {
        SCOPED_TRACE(key);
        // "0" leaves the request ignored and "1" lets it through. Setting "0" again afterwards
        // tests each key alone.
        app.settings().writeString(key, "0");
        EXPECT_EQ(serverRequest(), 0u);
        app.settings().writeString(key, "1");
        EXPECT_EQ(serverRequest(), 1u);
        app.settings().writeString(key, "0");
    }
    // The setting alone lets the request through, with no rule set.
    app.settings().writeBool("/General/AllowServerUseRequests", true);
    EXPECT_EQ(serverRequest(), 1u);
    // Six requests in all; three were ignored: the first, and the "0" one for each key.
    EXPECT_EQ(log.count("asks to use device 7"), 6);
    EXPECT_EQ(log.count("ignored"), 3);
    // The recorder is local to the test, so the link is unset before it goes.
    app.useRecords().setLink(nullptr);
}

TEST_F(FurtherHandlersTest, PingIsAnsweredToTheAsker) {
    wxEvtHandler asker;
    int pongs = 0;
    // The answer is counted only if its event object is the bus.
    asker.Bind(
        wxEVT_THREAD, [&](wxThreadEvent& e) { pongs += e.GetEventObject() == testapp::bus(); }, EVT_APP_PONG);
    wxThreadEvent ping(wxEVT_THREAD, EVT_APP_PING);
    ping.SetEventObject(&asker);
    app.onAppPing(ping);
    // The pong is queued on the asker, the ping's event object, and arrives only when its pending
    // events are processed.
    asker.ProcessPendingEvents();
    EXPECT_EQ(pongs, 1);
}

}  // namespace
