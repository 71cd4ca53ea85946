// Auto-use rules and bind results on the application's table: which uses go
// at once, which are held back and for how long, what the rules look like
// afterwards, and the saved device passwords around a bind. Requests are
// read off the recorded connection and the real event queue; the
// configuration is a real file.
#include <gtest/gtest.h>
#include <wx/event.h>
#include <wx/log.h>

#include <array>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/LinkPayloads.h"
#include "events/StatePayloads.h"
#include "support/DeviceUseState.h"
#include "support/EventRecorder.h"
#include "support/StateEvents.h"
#include "support/TableEntries.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

namespace {

using kxtest::event;
using kxtest::qualified;

struct Delayed {
    uint16_t connectionId;
    uint32_t address;
    int seconds;
    bool operator==(const Delayed& o) const {
        return connectionId == o.connectionId && address == o.address && seconds == o.seconds;
    }
};
std::ostream& operator<<(std::ostream& out, const Delayed& d) {
    return out << "{" << d.connectionId << "." << d.address << " after " << d.seconds << " s}";
}

const std::array<uint8_t, 16> thisClient{1};
const std::array<uint8_t, 16> otherClient{2};

// idProduct 171, idVendor 1204 in the rule keys.
DeviceEvent device(uint16_t connectionId, uint32_t address, uint8_t state = 1) {
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = state;
    d.product = "Webcam";
    d.serverSerial = "SER-" + std::to_string(connectionId);
    d.idVendor = 0x04b4;
    d.idProduct = 0x00ab;
    d.connectionUuid = thisClient;
    d.boundConnectionUuid = state & 2 ? otherClient : std::array<uint8_t, 16>{};
    return d;
}

using Uses = std::vector<std::pair<uint16_t, uint32_t>>;

// Device 1.12 held back `seconds`; none for 0.
std::vector<Delayed> delayedList(int seconds) {
    return seconds ? std::vector<Delayed>{{1, 12, seconds}} : std::vector<Delayed>{};
}

const char* const allKey = "/AutoShare/All";
const char* const serverKey = "/AutoShare/SER-1";
const char* const devicePortKey = "/AutoShare/SER-1.171.1204.12";
const char* const deviceKey = "/AutoShare/SER-1.171.1204";
const char* const portKey = "/AutoShare/SER-1.12";
const char* const passwordsKey = "/General/PresavedPasswords";

class AutoUseTest : public ::testing::Test {
protected:
    AutoUseTest() {
        held.host.keyFile = temp.configPath() + ".key";  // beside the settings, as the application keeps it
        held.autoUse.divertDelayedUses([this](uint32_t address, uint16_t connectionId, int seconds) {
            delayed.push_back({connectionId, address, seconds});
        });
    }
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
    }

    void addServer(uint16_t id, const char* serial, const char* host = "10.0.0.1") {
        auto entry = std::make_unique<ConnectionState>();
        ConnectionEvent& info = entry->serverInfo;
        info.connectionId = id;
        info.serverName = "Lab Server";
        info.serverSerial = serial;
        info.host = host;
        info.port = 7575;
        info.state = 3;
        ServerTable::Lock lock(held.table);
        kxtest::placeEntry(held.table, std::move(entry));
    }
    void addDevice(const DeviceEvent& d) {
        ServerTable::Lock lock(held.table);
        held.table.findConnection(d.connectionId)->devices.push_back(d);
    }
    void announce(const DeviceEvent& d) { held.deviceUse.onDeviceEvent(*event(EVT_DEVICE_EVENT, d)); }

    // The uses that reached the connection.
    Uses uses(int id = EVT_PERFORM_USE_DEVICE) {
        EXPECT_TRUE(testapp::settle());
        Uses out;
        for (const auto& p : recorder.payloads<QualifiedAddressPayload>(id))
            out.emplace_back(p.connectionId, p.address);
        return out;
    }
    std::vector<wxString> messages() {
        EXPECT_TRUE(testapp::settle());
        std::vector<wxString> out;
        for (const auto& m : recorder.payloads<MessageBoxEvent>(EVT_SHOW_COALESCABLE_MESSAGE)) {
            EXPECT_EQ(m.style, 0x204);
            out.push_back(m.text);
        }
        return out;
    }
    // As if the held-back uses noted so far had run.
    void reset() {
        EXPECT_TRUE(testapp::settle());
        recorder.clear();
        for (const Delayed& d : delayed) held.autoUse.dropWaitingUse(d.address, d.connectionId);
        delayed.clear();
    }
    // The value of a key; "-" when it is missing.
    std::string value(const wxString& key) {
        wxString v;
        return temp.settings().readString(key, v) ? std::string(v.utf8_str()) : "-";
    }
    void set(const wxString& key, const char* v) { ASSERT_TRUE(temp.settings().writeString(key, v)); }
    std::string configText() const {
        std::ifstream in(temp.configPath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool bindResult(uint16_t connectionId, uint32_t address, BindResult result) {
        return kxtest::bindResult(held.deviceUse, connectionId, address, result);
    }
    void presave(uint16_t connectionId, uint32_t address, const wxString& password) {
        AddressConnIdStringPayload p;
        p.connectionId = connectionId;
        p.address = address;
        p.string = password;
        held.bindResults.onPresavedPassword(*event(EVT_PRESAVE_DEVICE_PASSWORD, p));
    }
    std::vector<wxString> sentPasswords() {
        EXPECT_TRUE(testapp::settle());
        std::vector<wxString> out;
        for (const auto& p : recorder.payloads<AddressConnIdStringPayload>(EVT_USE_DEVICE_WITH_PASSWORD))
            out.push_back(p.string);
        return out;
    }
    std::vector<bool> passwordRequests() {
        EXPECT_TRUE(testapp::settle());
        std::vector<bool> out;
        for (const auto& p : recorder.payloads<RequestDevicePasswordPayload>(EVT_REQUEST_DEVICE_PASSWORD))
            out.push_back(p.wrongPassword);
        return out;
    }
    // Presave events are handled the way the application would.
    void deliverPresaves() {
        EXPECT_TRUE(testapp::settle());
        for (const auto& p : recorder.payloads<AddressConnIdStringPayload>(EVT_PRESAVE_DEVICE_PASSWORD))
            held.bindResults.onPresavedPassword(*event(EVT_PRESAVE_DEVICE_PASSWORD, p));
    }
    wxString savedPassword(uint16_t connectionId, uint32_t address) {
        ServerTable::Lock lock(held.table);
        return held.bindResults.findPresavedPassword(held.table, address, connectionId);
    }

    kxtest::EventRecorder recorder{{EVT_USE_DEVICE, EVT_PERFORM_USE_DEVICE, EVT_SHOW_COALESCABLE_MESSAGE,
                                    EVT_REQUEST_DEVICE_PASSWORD, EVT_USE_DEVICE_WITH_PASSWORD,
                                    EVT_PRESAVE_DEVICE_PASSWORD, EVT_TOGGLE_AUTO_USE_DEVICE_PORT,
                                    EVT_TOGGLE_AUTO_USE_DEVICE, EVT_TOGGLE_AUTO_USE_PORT, EVT_TOGGLE_AUTO_USE_HUB}};
    testapp::LogCapture logs;
    kxtest::TempSettings temp{"kxauto"};
    // Added to the wall clock that times the password attempts.
    int64_t clockShiftMs = 0;
    // The device-use state with a driver, whose delayed uses are noted
    // instead of waited for, and whose connections' TLS fingerprints the
    // test sets.
    kxtest::DeviceUseState held{temp.settings(), [this] { return BindResults::wallClockMs() + clockShiftMs; }};
    std::vector<Delayed> delayed;
};

// A rule's use is a call: it reaches the connection before the handler
// returns, through the use's own checks, and posts no use event that a
// script or another handler could see or repeat.
TEST_F(AutoUseTest, RuleUsesAndSavedPasswordsReachTheConnectionAsCalls) {
    using Kind = kxtest::UseLinkRecorder::Kind;
    addServer(1, "SER-1");
    set(allKey, "1");
    announce(device(1, 12));
    EXPECT_EQ(held.link.of(Kind::use), (Uses{{1, 12}}));
    announce(device(1, 40, 0));                                           // unknown and gone: nothing to use
    held.autoUse.onToggleAutoUseAll(*event(EVT_TOGGLE_AUTO_USE_ALL, 0));  // off
    held.autoUse.onToggleAutoUseAll(*event(EVT_TOGGLE_AUTO_USE_ALL, 0));  // on: the free device again
    EXPECT_EQ(held.link.of(Kind::use), (Uses{{1, 12}, {1, 12}}));
    EXPECT_TRUE(testapp::settle());
    EXPECT_EQ(recorder.count(EVT_USE_DEVICE), 0u);
}

TEST_F(AutoUseTest, FreeDeviceIsUsedWhenARuleCoversIt) {
    addServer(1, "SER-1");
    struct Case {
        const char* key;    // the rule set, null: none
        const char* value;  // its value
        const char* delay;  // "/General/AutoUseDelaySec", null: missing
        bool kickedOff;     // in the list of devices this client was pushed off
        bool queued;        // in the list of uses the server queued
        bool now;           // used at once
        int later;          // held back this many seconds (0: not)
        bool covered;       // a rule of the device is on
    };
    const Case cases[] = {
        {allKey, "1", nullptr, false, false, true, 0, true},
        {serverKey, "1", "0", false, false, true, 0, true},
        {devicePortKey, "1", nullptr, false, false, true, 0, true},
        {deviceKey, "1", nullptr, false, false, true, 0, true},
        {portKey, "1", nullptr, false, false, true, 0, true},
        {"/AutoShare/SER-2", "1", nullptr, false, false, false, 0, false},           // another server
        {"/AutoShare/SER-1.13", "1", nullptr, false, false, false, 0, false},        // another port
        {"/AutoShare/SER-1.171.1205", "1", nullptr, false, false, false, 0, false},  // another device
        {allKey, "yes", nullptr, false, false, false, 0, false},                     // only "1" is on
        {allKey, "0", nullptr, false, false, false, 0, false},
        {nullptr, nullptr, nullptr, false, false, false, 0, false},
        {allKey, "1", "5", false, false, false, 5, true},
        {allKey, "1", "7s", false, false, false, 7, true},   // leading digits
        {allKey, "1", "soon", false, false, true, 0, true},  // no number: at once
        {portKey, "1", nullptr, true, false, false, 3, true},
        {portKey, "1", "5", true, false, false, 5, true},  // the delay setting wins, the element stays
        {nullptr, nullptr, nullptr, false, true, true, 0, false},
        {nullptr, nullptr, nullptr, true, true, true, 0, false},
        {allKey, "1", nullptr, false, true, true, 0, true},  // the rule uses it, the queued element stays
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << ++n << " " << (c.key ? c.key : "no rule"));
        temp.settings().deleteGroup("/AutoShare");
        if (c.key) set(c.key, c.value);
        if (c.delay)
            ASSERT_TRUE(temp.settings().writeString("/General/AutoUseDelaySec", c.delay));
        else
            ASSERT_TRUE(temp.settings().writeString("/General/AutoUseDelaySec", "0"));
        held.autoUse.releasedByHand(12, 1);  // empties both lists for the device
        if (c.kickedOff) held.autoUse.kickedOff(12, 1);
        if (c.queued) held.autoUse.onBindQueued(*event(EVT_BIND_QUEUED, qualified(1, 12)));
        reset();

        announce(device(1, 12));
        EXPECT_EQ(uses(), c.now ? (Uses{{1, 12}}) : Uses{});
        EXPECT_EQ(delayed, delayedList(c.later));
        // The kicked-off element goes with the pause it caused; the queued
        // one with the use it caused.
        EXPECT_EQ(held.autoUse.kickedOffDevices().size(), c.kickedOff && c.later != 3 ? 1u : 0u);
        EXPECT_EQ(held.autoUse.queuedUses().size(), c.queued && c.covered ? 1u : 0u);

        // Announced in use or gone: nothing is used.
        reset();
        announce(device(1, 12, 3));
        announce(device(1, 12, 0));
        EXPECT_EQ(uses(), Uses{});
        EXPECT_TRUE(delayed.empty());
        {
            ServerTable::Lock lock(held.table);
            held.table.findConnection(1)->devices.clear();
        }
    }
}

// The device rule "KXS-B.260.7531", made for device 260:7531 of server
// "KXS-B", is the port rule of port 7531 of a server whose serial is
// "KXS-B.260": that server's rules are refused, so it never covers that port.
TEST_F(AutoUseTest, ARuleNamesOneDeviceOfOneServer) {
    addServer(1, "KXS-B");
    addServer(2, "KXS-B.260");
    set("/General/AutoUseDelaySec", "0");
    set("/AutoShare/KXS-B.260.7531", "1");
    DeviceEvent own = device(1, 4);
    own.idProduct = 260;
    own.idVendor = 7531;
    DeviceEvent other = device(2, 7531);
    addDevice(own);
    addDevice(other);
    reset();

    announce(other);
    EXPECT_EQ(uses(), Uses{});
    announce(own);
    EXPECT_EQ(uses(), (Uses{{1, 4}}));
    EXPECT_EQ(logs.count("Auto-use rules of server \"KXS-B.260\" refused"), 1);

    // Nor does a toggle of that server's port rule reach the other's device rule.
    ToggleAutoUsePayload toggle;
    toggle.serverSerial = "KXS-B.260";
    toggle.address = 7531;
    toggle.connectionId = 2;
    toggle.state = 1;
    held.autoUse.onToggleAutoUsePort(*event(EVT_TOGGLE_AUTO_USE_PORT, toggle));
    EXPECT_EQ(value("/AutoShare/KXS-B.260.7531"), "1");
    EXPECT_EQ(uses(), (Uses{{1, 4}}));
}

// The file matches entry names regardless of case: the rules of server
// "ABC" would be those of a server whose serial is "abc". A rule covers only
// the server spelled as its key; a rule the file holds under another
// spelling is another server's, and a toggle never changes it.
TEST_F(AutoUseTest, ARuleCoversOnlyTheServerSpelledAsItsKey) {
    addServer(1, "ABC");
    addServer(2, "abc");
    set("/General/AutoUseDelaySec", "0");
    const struct {
        const char* key;
        Uses used;
    } cases[] = {
        {"/AutoShare/ABC", {{1, 12}}},          {"/AutoShare/abc", {{2, 12}}},      {"/AutoShare/ABC.12", {{1, 12}}},
        {"/AutoShare/abc.171.1204", {{2, 12}}}, {"/AutoShare/Abc.171.1204.12", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        temp.settings().deleteGroup("/AutoShare");
        set(c.key, "1");
        reset();
        announce(device(1, 12));
        announce(device(2, 12));
        EXPECT_EQ(uses(), c.used);
    }

    // Server "abc" switches its rules while the file holds those of "ABC".
    temp.settings().deleteGroup("/AutoShare");
    set("/AutoShare/ABC", "1");
    set("/AutoShare/ABC.12", "1");
    reset();
    ToggleAutoUsePayload toggle;
    toggle.serverSerial = "abc";
    toggle.idProduct = 0x00ab;
    toggle.idVendor = 0x04b4;
    toggle.address = 12;
    toggle.connectionId = 2;
    toggle.state = 1;
    held.autoUse.onToggleAutoUseHub(*event(EVT_TOGGLE_AUTO_USE_HUB, toggle));
    held.autoUse.onToggleAutoUsePort(*event(EVT_TOGGLE_AUTO_USE_PORT, toggle));
    held.autoUse.onToggleAutoUseDevice(*event(EVT_TOGGLE_AUTO_USE_DEVICE, toggle));
    const std::string text = configText();
    EXPECT_NE(text.find("\nABC=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nABC.12=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nabc.171.1204=1\n"), std::string::npos) << text;  // its own rule
    EXPECT_EQ(uses(), (Uses{{2, 12}}));                                     // by that rule
    wxLog::FlushActive();
    EXPECT_EQ(logs.count("Auto-use rule \"/AutoShare/abc\" refused: the configuration holds \"/AutoShare/ABC\""), 1);
    EXPECT_EQ(logs.count("Auto-use rule \"/AutoShare/abc.12\" refused"), 1);

    // Nor is the server rule of a server named "aLL" the rule for every server.
    addServer(3, "aLL");
    temp.settings().deleteGroup("/AutoShare");
    toggle.serverSerial = "aLL";
    toggle.connectionId = 3;
    held.autoUse.onToggleAutoUseHub(*event(EVT_TOGGLE_AUTO_USE_HUB, toggle));
    EXPECT_EQ(value(allKey), "-");
    EXPECT_EQ(configText().find("AutoShare"), std::string::npos);
}

TEST_F(AutoUseTest, KickedOffDeviceIsTakenBackOnceAfterThePause) {
    addServer(1, "SER-1");
    set(portKey, "1");
    held.autoUse.kickedOff(12, 1);
    announce(device(1, 12));
    EXPECT_EQ(delayed, (std::vector<Delayed>{{1, 12, 3}}));
    EXPECT_EQ(uses(), Uses{});
    // The next free announcement uses it at once.
    reset();
    announce(device(1, 12));
    EXPECT_TRUE(delayed.empty());
    EXPECT_EQ(uses(), (Uses{{1, 12}}));
}

TEST_F(AutoUseTest, TogglesFlipTheirRuleAndClearTheOtherDeviceRules) {
    addServer(1, "SER-1");
    addDevice(device(1, 12));  // a use goes only to a device the table knows
    struct Case {
        int id;
        const char* own;
        const char* before;  // "-": missing
        const char* after;
        uint8_t state;
        bool used;
    };
    const Case cases[] = {
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, devicePortKey, "-", "1", 1, true},
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, devicePortKey, "0", "1", 1, true},
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, devicePortKey, "1", "0", 1, false},
        {EVT_TOGGLE_AUTO_USE_DEVICE, deviceKey, "yes", "1", 1, true},
        {EVT_TOGGLE_AUTO_USE_DEVICE, deviceKey, "1", "0", 1, false},
        {EVT_TOGGLE_AUTO_USE_PORT, portKey, "-", "1", 3, false},  // in use: not used
        {EVT_TOGGLE_AUTO_USE_PORT, portKey, "1", "0", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own << " " << c.before);
        temp.settings().deleteGroup("/AutoShare");
        for (const char* key : {devicePortKey, deviceKey, portKey})
            if (std::string(key) != c.own) set(key, "1");
        set(allKey, "1");
        set(serverKey, "2");
        if (std::string(c.before) != "-") set(c.own, c.before);
        reset();
        ToggleAutoUsePayload p;
        p.serverSerial = "SER-1";
        p.serverName = "Lab Server";
        p.idProduct = 0x00ab;
        p.idVendor = 0x04b4;
        p.address = 12;
        p.connectionId = 1;
        p.state = c.state;
        auto ev = event(c.id, p);
        if (c.id == EVT_TOGGLE_AUTO_USE_DEVICE_PORT) held.autoUse.onToggleAutoUseDevicePort(*ev);
        if (c.id == EVT_TOGGLE_AUTO_USE_DEVICE) held.autoUse.onToggleAutoUseDevice(*ev);
        if (c.id == EVT_TOGGLE_AUTO_USE_PORT) held.autoUse.onToggleAutoUsePort(*ev);
        EXPECT_EQ(value(c.own), c.after);
        for (const char* key : {devicePortKey, deviceKey, portKey})
            if (std::string(key) != c.own) {
                EXPECT_EQ(value(key), "0") << key;
            }
        EXPECT_EQ(value(allKey), "1");
        EXPECT_EQ(value(serverKey), "2");
        EXPECT_EQ(uses(), c.used ? (Uses{{1, 12}}) : Uses{});
    }
}

TEST_F(AutoUseTest, ServerAndAllTogglesUseEveryFreeDeviceTheyCover) {
    addServer(1, "SER-1");
    addServer(2, "SER-2");
    addDevice(device(1, 12));
    addDevice(device(1, 13, 3));  // in use
    addDevice(device(2, 14));

    // The server rule by name: only that server's free devices.
    auto byName = std::make_unique<wxThreadEvent>(wxEVT_THREAD, EVT_AUTO_USE_HUB);
    byName->SetString("Lab Server");
    held.autoUse.onAutoUseHubByName(*byName);
    ASSERT_TRUE(testapp::settle());
    const auto toggles = recorder.payloads<ToggleAutoUsePayload>(EVT_TOGGLE_AUTO_USE_HUB);
    ASSERT_EQ(toggles.size(), 1u);  // the first server of that name
    ToggleAutoUsePayload hub;
    hub.serverSerial = "SER-1";
    hub.serverName = "Lab Server";
    reset();
    held.autoUse.onToggleAutoUseHub(*event(EVT_TOGGLE_AUTO_USE_HUB, hub));
    EXPECT_EQ(value(serverKey), "1");
    EXPECT_EQ(uses(), (Uses{{1, 12}}));
    reset();
    held.autoUse.onToggleAutoUseHub(*event(EVT_TOGGLE_AUTO_USE_HUB, hub));
    EXPECT_EQ(value(serverKey), "0");
    EXPECT_EQ(uses(), Uses{});

    // All: every free device, each held back when a delay is set.
    reset();
    ASSERT_TRUE(temp.settings().writeString("/General/AutoUseDelaySec", "2"));
    held.autoUse.onToggleAutoUseAll(*event(EVT_TOGGLE_AUTO_USE_ALL, QualifiedAddressPayload()));
    EXPECT_EQ(value(allKey), "1");
    EXPECT_EQ(uses(), Uses{});
    EXPECT_EQ(delayed.size(), 2u);
    reset();
    ASSERT_TRUE(temp.settings().writeString("/General/AutoUseDelaySec", "0"));
    held.autoUse.onToggleAutoUseAll(*event(EVT_TOGGLE_AUTO_USE_ALL, QualifiedAddressPayload()));
    EXPECT_EQ(value(allKey), "0");
    EXPECT_EQ(value(serverKey), "0");  // no other key changes
    EXPECT_EQ(uses(), Uses{});
    EXPECT_TRUE(delayed.empty());
}

TEST_F(AutoUseTest, AddressCommandsPostTheTogglesOfDevicesInTheTable) {
    addServer(1, "SER-1");
    addDevice(device(1, 12, 3));
    held.autoUse.onAutoUsePortByAddress(*event(EVT_AUTO_USE_PORT, qualified(1, 12)));
    held.autoUse.onAutoUseDeviceByAddress(*event(EVT_AUTO_USE_DEVICE, qualified(1, 12)));
    held.autoUse.onAutoUseDevicePortByAddress(*event(EVT_AUTO_USE_DEVICE_PORT, qualified(1, 12)));
    held.autoUse.onAutoUsePortByAddress(*event(EVT_AUTO_USE_PORT, qualified(1, 99)));  // not in the table
    ASSERT_TRUE(testapp::settle());
    for (int id : {EVT_TOGGLE_AUTO_USE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE, EVT_TOGGLE_AUTO_USE_DEVICE_PORT}) {
        const auto p = recorder.payloads<ToggleAutoUsePayload>(id);
        ASSERT_EQ(p.size(), 1u) << id;
        EXPECT_EQ(p[0].serverSerial, "SER-1");
        EXPECT_EQ(p[0].idProduct, 0x00ab);
        EXPECT_EQ(p[0].idVendor, 0x04b4);
        EXPECT_EQ(p[0].address, 12u);
        EXPECT_EQ(p[0].state, 3);
    }
}

TEST_F(AutoUseTest, ClearAllRemovesEveryRule) {
    for (const char* key : {allKey, serverKey, devicePortKey, deviceKey, portKey}) set(key, "1");
    ASSERT_TRUE(temp.settings().writeString("/General/AutoUseDelaySec", "4"));
    ClearAutoUsePayload other;
    other.pattern = "SER-1";
    held.autoUse.onClearAutoUse(*event(EVT_CLEAR_AUTO_USE, other));
    EXPECT_EQ(value(allKey), "1");
    ClearAutoUsePayload all;
    all.pattern = "*";
    held.autoUse.onClearAutoUse(*event(EVT_CLEAR_AUTO_USE, all));
    for (const char* key : {allKey, serverKey, devicePortKey, deviceKey, portKey}) EXPECT_EQ(value(key), "-") << key;
    EXPECT_EQ(value("/General/AutoUseDelaySec"), "4");
    EXPECT_EQ(configText().find("AutoShare"), std::string::npos);
}

// Retries, delayed uses and the pause after a kick share one slot per
// device: while a use waits, a new failure, announcement or toggle starts
// nothing; USE goes at once and the waiting use is given up; STOP USING
// gives up what was still to come.
TEST_F(AutoUseTest, AtMostOneHeldBackUseWaitsPerDevice) {
    kxtest::EventRecorder sent{{EVT_PERFORM_USE_DEVICE}};
    addServer(1, "SER-1");
    addDevice(device(1, 12));
    set(portKey, "1");
    ASSERT_TRUE(temp.settings().writeString("/General/AutoUseDelaySec", "0"));
    auto due = [&](int number) {
        auto ev = event(EVT_USE_DEVICE, qualified(1, 12));
        ev->SetExtraLong(delayedUseMark);
        ev->SetInt(number);
        held.deviceUse.onUseDevice(*ev);
    };
    auto waiting = [&] { return held.autoUse.waitingUseNumber(12, 1); };
    auto sentUses = [&] {
        EXPECT_TRUE(testapp::settle());
        return sent.count(EVT_PERFORM_USE_DEVICE);
    };

    bindResult(1, 12, BindResult::error);
    EXPECT_EQ(delayed, (std::vector<Delayed>{{1, 12, 2}}));
    const int first = waiting();
    ASSERT_NE(first, 0);
    // Triggers while it waits.
    bindResult(1, 12, BindResult::error);
    announce(device(1, 12));
    held.autoUse.onToggleAutoUseAll(*event(EVT_TOGGLE_AUTO_USE_ALL, 0));
    EXPECT_EQ(delayed.size(), 1u);
    EXPECT_EQ(uses(), Uses{});
    EXPECT_EQ(logs.count("Retrying to use device at address 12"), 1);
    // Its time comes: one use, and the slot is free for the next failure.
    due(first);
    EXPECT_EQ(sentUses(), 1u);
    due(first);  // only once
    EXPECT_EQ(sentUses(), 1u);
    bindResult(1, 12, BindResult::error);
    EXPECT_EQ(delayed.size(), 2u);

    // USE goes now; the use that waited is given up.
    const int second = waiting();
    held.deviceUse.onUseDevice(*event(EVT_USE_DEVICE, qualified(1, 12)));
    EXPECT_EQ(sentUses(), 2u);
    due(second);
    EXPECT_EQ(sentUses(), 2u);

    // STOP USING gives up a waiting use and a use the server queued.
    bindResult(1, 12, BindResult::error);
    const int third = waiting();
    ASSERT_NE(third, 0);
    held.autoUse.onBindQueued(*event(EVT_BIND_QUEUED, qualified(1, 12)));
    held.deviceUse.onStopUsingDevice(*event(EVT_STOP_USING_DEVICE, qualified(1, 12)));
    EXPECT_TRUE(held.autoUse.queuedUses().empty());
    due(third);
    EXPECT_EQ(sentUses(), 2u);
}

// A held-back use was started by a rule: once no rule covers the device (a
// rule switched off, the rules cleared, or the file changed by another way)
// it is given up, where the rule goes off and again when its time comes. A
// use that another rule still covers goes ahead.
TEST_F(AutoUseTest, HeldBackUseGoesOnlyWhileARuleCoversTheDevice) {
    kxtest::EventRecorder sent{{EVT_PERFORM_USE_DEVICE}};
    addServer(1, "SER-1");
    addDevice(device(1, 12));
    enum class Source { delaySetting, retry, kick };
    enum class Off { allToggle, serverToggle, portToggle, deviceToggle, clearAll, written, none };
    struct Case {
        const char* name;
        std::vector<const char*> rules;  // switched on first
        Source source;
        Off off;
        bool waitsAfterOff;  // the use still waits once the switch is done
        bool used;           // it goes when its time comes
    };
    const Case cases[] = {
        {"all off, delay", {allKey}, Source::delaySetting, Off::allToggle, false, false},
        {"all off, retry", {allKey}, Source::retry, Off::allToggle, false, false},
        {"all off, kick", {allKey}, Source::kick, Off::allToggle, false, false},
        {"all off, server rule on", {allKey, serverKey}, Source::delaySetting, Off::allToggle, true, true},
        {"server off", {serverKey}, Source::retry, Off::serverToggle, false, false},
        {"server off, all on", {serverKey, allKey}, Source::kick, Off::serverToggle, true, true},
        {"port off", {portKey}, Source::delaySetting, Off::portToggle, false, false},
        {"port off, device on", {portKey}, Source::kick, Off::deviceToggle, true, true},
        {"port on, device rule off", {deviceKey}, Source::retry, Off::portToggle, true, true},
        {"cleared", {allKey, serverKey, portKey}, Source::delaySetting, Off::clearAll, false, false},
        {"written off", {portKey}, Source::retry, Off::written, true, false},
        {"still on", {portKey}, Source::kick, Off::none, true, true},
    };
    size_t expectedSent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temp.settings().deleteGroup("/AutoShare");
        for (const char* rule : c.rules) set(rule, "1");
        set("/General/AutoUseDelaySec", c.source == Source::delaySetting ? "5" : "0");
        held.autoUse.releasedByHand(12, 1);  // forgets an earlier kick
        reset();
        if (c.source == Source::retry) {
            bindResult(1, 12, BindResult::error);
        } else {
            if (c.source == Source::kick) held.autoUse.kickedOff(12, 1);
            announce(device(1, 12));
        }
        ASSERT_EQ(held.autoUse.waitingUseCount(), 1u);
        const int number = held.autoUse.waitingUseNumber(12, 1);

        ToggleAutoUsePayload toggle;
        toggle.serverSerial = "SER-1";
        toggle.serverName = "Lab Server";
        toggle.idProduct = 0x00ab;
        toggle.idVendor = 0x04b4;
        toggle.address = 12;
        toggle.connectionId = 1;
        toggle.state = 1;
        ClearAutoUsePayload clear;
        clear.pattern = "*";
        switch (c.off) {
            case Off::allToggle: held.autoUse.onToggleAutoUseAll(*event(EVT_TOGGLE_AUTO_USE_ALL, 0)); break;
            case Off::serverToggle: held.autoUse.onToggleAutoUseHub(*event(EVT_TOGGLE_AUTO_USE_HUB, toggle)); break;
            case Off::portToggle: held.autoUse.onToggleAutoUsePort(*event(EVT_TOGGLE_AUTO_USE_PORT, toggle)); break;
            case Off::deviceToggle:
                held.autoUse.onToggleAutoUseDevice(*event(EVT_TOGGLE_AUTO_USE_DEVICE, toggle));
                break;
            case Off::clearAll: held.autoUse.onClearAutoUse(*event(EVT_CLEAR_AUTO_USE, clear)); break;
            case Off::written: set(portKey, "0"); break;
            case Off::none: break;
        }
        EXPECT_EQ(held.autoUse.waitingUseCount(), c.waitsAfterOff ? 1u : 0u);
        EXPECT_EQ(uses(), Uses{});  // nothing goes at once either

        auto due = event(EVT_USE_DEVICE, qualified(1, 12));
        due->SetExtraLong(delayedUseMark);
        due->SetInt(number);
        held.deviceUse.onUseDevice(*due);
        if (c.used) ++expectedSent;
        EXPECT_TRUE(testapp::settle());
        EXPECT_EQ(sent.count(EVT_PERFORM_USE_DEVICE), expectedSent);
        EXPECT_EQ(held.autoUse.waitingUseCount(), 0u);
    }
    wxLog::FlushActive();
    EXPECT_EQ(logs.count("The delayed use of device 12 on connection 1 is given up: no auto-use rule covers it"), 7);
}

// An attach that fails under a rule: the device, given back and announced
// free, is taken again only after a pause that doubles with each failure in
// a row up to its longest, or at once when a port frees. The first failure
// is logged and the others counted; an attach ends the run. A failed use by
// hand is not taken again by itself.
TEST_F(AutoUseTest, FailedAttachesWaitLongerEachTimeOrForAFreedPort) {
    kxtest::EventRecorder sent{{EVT_PERFORM_USE_DEVICE}};
    addServer(1, "SER-1");
    set(allKey, "1");
    set("/General/AutoUseDelaySec", "0");
    auto attachResult = [&](const char* failure) {
        held.useRecords.onAttachResult(*event(EVT_DEVICE_ATTACH_RESULT, addressString(12, 1, failure)));
    };
    announce(device(1, 12));
    EXPECT_EQ(uses(), (Uses{{1, 12}}));
    EXPECT_TRUE(delayed.empty());
    const int pauses[] = {2, 4, 8, 16, 32, 64, 64, 64};
    for (int pause : pauses) {
        SCOPED_TRACE(pause);
        reset();
        attachResult("no free vhci_hcd port");
        announce(device(1, 12));  // given back: free again
        EXPECT_EQ(uses(), Uses{});
        EXPECT_EQ(delayed, (std::vector<Delayed>{{1, 12, pause}}));
        announce(device(1, 12));  // told again: still one use waits
        EXPECT_EQ(delayed.size(), 1u);
    }
    // The delay setting holds when it is the longer one.
    reset();
    attachResult("no free vhci_hcd port");
    set("/General/AutoUseDelaySec", "100");
    announce(device(1, 12));
    EXPECT_EQ(delayed, (std::vector<Delayed>{{1, 12, 100}}));
    set("/General/AutoUseDelaySec", "0");
    wxLog::FlushActive();
    EXPECT_EQ(logs.count("device 12 cannot be attached (no free vhci_hcd port)"), 1);
    EXPECT_EQ(held.autoUse.failedAttaches(12, 1), 9u);

    // A port frees: the waiting use goes now, once.
    EXPECT_TRUE(testapp::settle());
    sent.clear();
    const int number = held.autoUse.waitingUseNumber(12, 1);
    held.autoUse.portFreed();
    EXPECT_TRUE(testapp::settle());
    std::vector<std::unique_ptr<wxThreadEvent>> woken = recorder.take();
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken.front()->GetId(), EVT_USE_DEVICE);
    held.deviceUse.onUseDevice(*woken.front());
    auto due = event(EVT_USE_DEVICE, qualified(1, 12));
    due->SetExtraLong(delayedUseMark);
    due->SetInt(number);
    held.deviceUse.onUseDevice(*due);  // the timer's, later
    EXPECT_TRUE(testapp::settle());
    EXPECT_EQ(sent.count(EVT_PERFORM_USE_DEVICE), 1u);
    held.autoUse.portFreed();  // nothing waits now
    EXPECT_TRUE(testapp::settle());
    EXPECT_EQ(recorder.count(EVT_USE_DEVICE), 0u);

    // Attached: the run ends with its count, and the next free announcement
    // uses the device at once.
    attachResult("");
    wxLog::FlushActive();
    EXPECT_EQ(logs.count("Connection 1: device 12 is attached after 9 failed attaches"), 1);
    reset();
    announce(device(1, 12));
    EXPECT_EQ(uses(), (Uses{{1, 12}}));
    EXPECT_TRUE(delayed.empty());

    // Gone and back: the run goes on, so a server cannot cut the pause short
    // that way.
    for (int pause : {2, 4}) {
        reset();
        attachResult("no free vhci_hcd port");
        announce(device(1, 12, 0));
        addDevice(device(1, 12));
        announce(device(1, 12));
        EXPECT_EQ(uses(), Uses{});
        EXPECT_EQ(delayed, (std::vector<Delayed>{{1, 12, pause}}));
    }
    attachResult("");

    // Taken by another client while its retry waits: the retry is not sent.
    reset();
    attachResult("vhci_hcd refused the attach: No space left on device");
    announce(device(1, 12));
    ASSERT_EQ(delayed.size(), 1u);
    due->SetInt(held.autoUse.waitingUseNumber(12, 1));
    announce(device(1, 12, 3));
    EXPECT_TRUE(testapp::settle());
    const size_t sentBefore = sent.count(EVT_PERFORM_USE_DEVICE);
    held.deviceUse.onUseDevice(*due);
    EXPECT_TRUE(testapp::settle());
    EXPECT_EQ(sent.count(EVT_PERFORM_USE_DEVICE), sentBefore);
    attachResult("");

    // The run ends when the rule goes off, the device is released by hand or
    // its connection closes.
    struct Ending {
        const char* name;
        std::function<void()> end;
    };
    const Ending endings[] = {
        {"rule off", [&] { held.autoUse.onToggleAutoUseAll(*event(EVT_TOGGLE_AUTO_USE_ALL, 0)); }},
        {"released by hand", [&] { held.autoUse.releasedByHand(12, 1); }},
        {"connection closed", [&] { held.autoUse.connectionClosed(1); }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        set(allKey, "1");
        addDevice(device(1, 12));
        attachResult("no free vhci_hcd port");
        EXPECT_EQ(held.autoUse.failedAttaches(12, 1), 1u);
        e.end();
        EXPECT_EQ(held.autoUse.failedAttaches(12, 1), 0u);
        ServerTable::Lock lock(held.table);
        held.table.findConnection(1)->devices.clear();
    }

    // No rule: a failed use by hand is not counted and waits for nothing.
    temp.settings().deleteGroup("/AutoShare");
    addDevice(device(1, 12));
    attachResult("no free vhci_hcd port");
    EXPECT_EQ(held.autoUse.failedAttaches(12, 1), 0u);
    wxLog::FlushActive();
    // Once per run: the long one, the one across gone and back, the one of
    // the device taken meanwhile and one for each ending.
    EXPECT_EQ(logs.count("cannot be attached"), 6);
}

TEST_F(AutoUseTest, FailedBindsTellSwitchOffOrRetry) {
    addServer(1, "SER-1");
    addDevice(device(1, 12));
    const wxString errorText = "There was a error using this device.\n";
    struct Case {
        const char* rule;  // the rule that was on, null: a manual use
        BindResult result;
        const char* retryDelay;
        std::vector<wxString> messages;
        int retryAfter;        // 0: no retry
        bool allAndServerOff;  // the all and server rules were written "0"
        bool deviceRulesOff;
        const char* logged;
    };
    const Case cases[] = {
        {nullptr, BindResult::error, nullptr, {errorText}, 0, false, false, nullptr},
        {nullptr,
         BindResult::notAuthorized,
         nullptr,
         {"You are not authorized to access this device."},
         0,
         false,
         false,
         nullptr},
        {nullptr, BindResult::alreadyInUse, nullptr, {}, 0, false, false, nullptr},
        // clang-format off
        {allKey, BindResult::error, nullptr, {}, 2, false, false,
         // clang-format on
         "Retrying to use device at address 12 on server Lab Server (10.0.0.1:7575), the previous bind failed"},
        {portKey, BindResult::error, "0", {}, 2, false, false, nullptr},
        {portKey, BindResult::error, "9", {}, 9, false, false, nullptr},
        {allKey, BindResult::alreadyInUse, nullptr, {}, 0, true, true, nullptr},
        {devicePortKey,
         BindResult::notAuthorized,
         nullptr,
         {"You are not authorized to access this device."},
         0,
         false,
         true,
         nullptr},
        // clang-format off
        {serverKey, BindResult::notAuthorized, nullptr, {}, 0, false, true,
         // clang-format on
         "Note, you are auto-using server '10.0.0.1' but you are not authorized to use attached device 'Webcam'"},
        {deviceKey, BindResult::alreadyInUse, nullptr, {}, 0, true, true, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << ++n << " result " << static_cast<int>(c.result));
        temp.settings().deleteGroup("/AutoShare");
        if (c.rule) set(c.rule, "1");
        if (c.rule && std::string(c.rule) != allKey && std::string(c.rule) != serverKey) set(serverKey, "2");
        ASSERT_TRUE(temp.settings().writeString("/General/RetryAutoUseDelaySec", c.retryDelay ? c.retryDelay : "2"));
        reset();
        EXPECT_TRUE(bindResult(1, 12, c.result));
        EXPECT_EQ(messages(), c.messages);
        EXPECT_EQ(delayed, delayedList(c.retryAfter));
        if (c.allAndServerOff) {
            EXPECT_EQ(value(allKey), "0");
            EXPECT_EQ(value(serverKey), "0");
        } else if (c.rule) {
            EXPECT_EQ(value(allKey), std::string(c.rule) == allKey ? "1" : "-");
        }
        for (const char* key : {devicePortKey, deviceKey, portKey}) {
            if (c.deviceRulesOff)
                EXPECT_EQ(value(key), "0") << key;
            else
                EXPECT_EQ(value(key), c.rule && std::string(c.rule) == key ? "1" : "-") << key;
        }
        if (c.logged) {
            wxLog::FlushActive();
            EXPECT_TRUE(logs.contains(c.logged));
        }
    }
}

TEST_F(AutoUseTest, RefusedAutomaticUseWithoutSavedPasswordSwitchesEveryRuleOff) {
    addServer(1, "SER-1");
    addDevice(device(1, 12));
    for (const char* rule : {devicePortKey, deviceKey, portKey, serverKey, allKey}) {
        SCOPED_TRACE(rule);
        temp.settings().deleteGroup("/AutoShare");
        set(rule, "1");
        reset();
        bindResult(1, 12, BindResult::passwordRequired);
        EXPECT_EQ(passwordRequests(), std::vector<bool>{false});
        for (const char* key : {allKey, serverKey, devicePortKey, deviceKey, portKey}) EXPECT_EQ(value(key), "0");
        EXPECT_TRUE(messages().empty());
    }
}

// A rule that switches itself off says so in the log: which rules, the
// device, its server and why. Nothing is logged when no rule was on (a use
// by hand) or when the refusal ends no rule that was on.
TEST_F(AutoUseTest, SwitchOffIsLoggedWithTheDeviceAndWhy) {
    addServer(1, "SER-1");
    addDevice(device(1, 12));
    const std::string switched = "Auto-use of ";
    const std::string device = " switched off: device \"Webcam\" (address 12) on server Lab Server (10.0.0.1:7575) ";
    struct Case {
        std::vector<const char*> rules;  // on before the refusal
        BindResult result;
        std::string logged;  // empty: no switch-off is logged
    };
    const Case cases[] = {
        {{allKey}, BindResult::passwordRequired, switched + "all devices" + device + "needs a password"},
        {{serverKey, portKey},
         BindResult::wrongPassword,
         switched + "the server's devices, this port" + device + "refused the password sent"},
        {{devicePortKey},
         BindResult::alreadyInUse,
         switched + "this device on this port" + device + "is in use by another client"},
        {{allKey, deviceKey},
         BindResult::notAuthorized,
         switched + "this device" + device + "may not be used by this client"},
        {{allKey}, BindResult::notAuthorized, ""},
        {{}, BindResult::passwordRequired, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged.empty() ? "nothing logged" : c.logged);
        temp.settings().deleteGroup("/AutoShare");
        for (const char* rule : c.rules) set(rule, "1");
        reset();
        const std::vector<wxString> before = logs.messages();
        bindResult(1, 12, c.result);
        wxLog::FlushActive();
        std::vector<wxString> lines;
        for (const wxString& line : logs.messages())
            if (line.StartsWith(switched)) lines.push_back(line);
        for (const wxString& line : before)
            if (line.StartsWith(switched)) lines.erase(lines.begin());
        EXPECT_EQ(lines, c.logged.empty() ? std::vector<wxString>{} : std::vector<wxString>{c.logged});
    }
}

TEST_F(AutoUseTest, QueuedUseHappensWhenTheDeviceIsFree) {
    addServer(1, "SER-1");
    held.autoUse.onBindQueued(*event(EVT_BIND_QUEUED, qualified(1, 12)));
    held.autoUse.onBindQueued(*event(EVT_BIND_QUEUED, qualified(1, 12)));
    EXPECT_EQ(held.autoUse.queuedUses().size(), 2u);
    announce(device(1, 12, 3));  // someone else still has it: one request is dropped
    EXPECT_EQ(held.autoUse.queuedUses().size(), 1u);
    EXPECT_EQ(uses(), Uses{});
    announce(device(1, 12));
    EXPECT_EQ(uses(), (Uses{{1, 12}}));
    EXPECT_TRUE(held.autoUse.queuedUses().empty());
}

TEST_F(AutoUseTest, ConfirmedPasswordIsSavedProtectedAndSentOnlyToItsServer) {
    addServer(1, "SER-1", "10.0.0.1");
    addDevice(device(1, 12));
    presave(1, 12, "first");
    presave(1, 12, "pa$$\\zq9");  // replaces the pending one
    ASSERT_EQ(held.bindResults.pendingPasswords().size(), 1u);
    EXPECT_TRUE(bindResult(1, 12, BindResult::lent));
    EXPECT_TRUE(held.bindResults.pendingPasswords().empty());
    EXPECT_EQ(savedPassword(1, 12), "pa$$\\zq9");
    const std::string stored = value(passwordsKey);
    EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
    EXPECT_EQ(stored.find_first_of("$\\,"), std::string::npos);
    EXPECT_EQ(configText().find("zq9"), std::string::npos);

    // A changed password replaces the pair.
    presave(1, 12, "second");
    EXPECT_TRUE(bindResult(1, 12, BindResult::lent));
    EXPECT_EQ(savedPassword(1, 12), "second");

    // The same server name on another host, or behind another certificate,
    // is not given the password.
    addServer(2, "SER-1", "10.0.0.2");
    addDevice(device(2, 12));
    EXPECT_EQ(savedPassword(2, 12), "");
    held.host.fingerprints[1] = "aa11";
    EXPECT_EQ(savedPassword(1, 12), "");

    // Saved under a certificate: that certificate opens it on any host.
    presave(1, 12, "tls-secret");
    EXPECT_TRUE(bindResult(1, 12, BindResult::lent));
    held.host.fingerprints[2] = "aa11";
    EXPECT_EQ(savedPassword(2, 12), "tls-secret");
    held.host.fingerprints[2] = "bb22";
    EXPECT_EQ(savedPassword(2, 12), "");

    // A comma cannot be kept in the list: refused and logged.
    presave(1, 12, "a,b");
    EXPECT_TRUE(bindResult(1, 12, BindResult::lent));
    EXPECT_EQ(savedPassword(1, 12), "tls-secret");
    wxLog::FlushActive();
    EXPECT_TRUE(logs.contains("is not saved"));
}

TEST_F(AutoUseTest, PlainListIsReadAndRewrittenProtected) {
    addServer(1, "SER-1");
    addServer(2, "XSER-1");
    addDevice(device(1, 12));
    addDevice(device(2, 12));
    // A plain list from an older file, read as it stands ("$HOME" is no variable here).
    ASSERT_TRUE(temp.settings().writeString(passwordsKey, "XSER-1.12,other,SER-1.12,$HOME"));
    EXPECT_EQ(savedPassword(1, 12), "$HOME");
    EXPECT_EQ(savedPassword(2, 12), "other");
    // Accepted once after it was sent: from then on it is that server's.
    bindResult(2, 12, BindResult::passwordRequired);
    EXPECT_EQ(sentPasswords(), std::vector<wxString>{"other"});
    EXPECT_TRUE(bindResult(2, 12, BindResult::lent));
    EXPECT_EQ(value(passwordsKey).rfind("enc1:", 0), 0u);
    held.host.fingerprints[2] = "cc33";
    EXPECT_EQ(savedPassword(2, 12), "");
    held.host.fingerprints[2] = "";
    EXPECT_EQ(savedPassword(2, 12), "other");

    // Forgetting one pair: the other stays, the list is written protected.
    presave(1, 12, "");
    EXPECT_EQ(savedPassword(1, 12), "");
    EXPECT_EQ(savedPassword(2, 12), "other");
    EXPECT_EQ(value(passwordsKey).rfind("enc1:", 0), 0u);
    EXPECT_EQ(configText().find("other"), std::string::npos);
    // Forgetting all empties the value and the pending list.
    presave(1, 12, "pending");
    AddressConnIdStringPayload all;
    held.bindResults.onPresavedPassword(*event(EVT_PRESAVE_DEVICE_PASSWORD, all));
    EXPECT_EQ(value(passwordsKey), "");
    EXPECT_TRUE(held.bindResults.pendingPasswords().empty());
}

TEST_F(AutoUseTest, SavedPasswordIsSentThenForgottenWhenRefusedAgain) {
    addServer(1, "SER-1");
    addDevice(device(1, 12));
    // Without a saved password the user is asked.
    bindResult(1, 12, BindResult::passwordRequired);
    EXPECT_EQ(passwordRequests(), std::vector<bool>{false});
    reset();
    bindResult(1, 12, BindResult::wrongPassword);
    EXPECT_EQ(passwordRequests(), std::vector<bool>{true});

    presave(1, 12, "secret");
    ASSERT_TRUE(bindResult(1, 12, BindResult::lent));
    struct Step {
        BindResult result;
        int64_t ageMs;  // age given to the attempt before this result; -1: as it is
        std::vector<wxString> sent;
        std::vector<bool> asked;
    };
    const Step steps[] = {
        {BindResult::passwordRequired, -1, {"secret"}, {}},  // sent
        {BindResult::wrongPassword, 5000, {"secret"}, {}},   // the last attempt is old: sent again
        {BindResult::wrongPassword, -1, {}, {true}},         // refused again at once: forgotten, asked
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "result " << static_cast<int>(s.result));
        reset();
        if (s.ageMs >= 0) clockShiftMs += s.ageMs;
        bindResult(1, 12, s.result);
        EXPECT_EQ(sentPasswords(), s.sent);
        EXPECT_EQ(passwordRequests(), s.asked);
        deliverPresaves();
    }
    EXPECT_EQ(savedPassword(1, 12), "");
    wxLog::FlushActive();
    EXPECT_EQ(logs.count("Sending presaved password for device 12 on connection 1"), 2);
    for (const wxString& m : logs.messages()) EXPECT_EQ(m.Find("secret"), wxNOT_FOUND);
}

TEST_F(AutoUseTest, SavedPasswordKeepsTheRulesOfAnAutomaticUse) {
    addServer(1, "SER-1");
    addDevice(device(1, 12));
    presave(1, 12, "secret");
    ASSERT_TRUE(bindResult(1, 12, BindResult::lent));
    set(portKey, "1");
    reset();
    bindResult(1, 12, BindResult::passwordRequired);
    EXPECT_EQ(value(portKey), "1");
    EXPECT_EQ(sentPasswords(), std::vector<wxString>{"secret"});
}

// A closed connection takes its pending passwords with it (see the table's
// tests), but the saved passwords sent stay remembered as sent.
TEST_F(AutoUseTest, ClosedConnectionLeavesThePasswordAttempts) {
    for (const uint16_t id : {1, 2}) {
        addServer(id, id == 1 ? "SER-1" : "SER-2");
        addDevice(device(id, 5));
        presave(id, 5, "secret");
        ASSERT_TRUE(bindResult(id, 5, BindResult::lent));
        bindResult(id, 5, BindResult::passwordRequired);
    }
    ASSERT_EQ(sentPasswords(), (std::vector<wxString>{"secret", "secret"}));
    ASSERT_EQ(held.bindResults.passwordAttemptCount(), 2u);
    ConnectionEvent closed;
    closed.connectionId = 1;
    closed.state = 8;
    held.deviceUse.onConnectionState(*event(EVT_CONNECTION_STATE, closed));
    {
        ServerTable::Lock lock(held.table);
        EXPECT_EQ(held.table.findConnection(1), nullptr);
    }
    EXPECT_EQ(held.bindResults.passwordAttemptCount(), 2u) << "attempts are left alone";
}

}  // namespace
