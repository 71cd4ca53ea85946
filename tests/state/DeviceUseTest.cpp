// Using and releasing devices from the server table: which requests
// go on to the connections, which client hooks run in which order, and what
// the configuration looks like afterwards. Hooks are real shell commands
// that append to a file; requests are read off the real event queue.
#include <gtest/gtest.h>
#include <wx/event.h>
#include <wx/log.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "events/CommandPayloads.h"
#include "events/LinkPayloads.h"
#include "support/DeviceUseState.h"
#include "support/EventRecorder.h"
#include "support/StateEvents.h"
#include "support/TableEntries.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

namespace {

using kxtest::event;
using kxtest::qualified;

// Every server's uuid and every device's connectionUuid is this array. A device counts as held by
// this client when it is in state 3 and its boundConnectionUuid equals this array.
const std::array<uint8_t, 16> thisClient{1};  // this client's link to every test server
// Binds a device to some other client, so releasing it needs administrator or daemon rights.
const std::array<uint8_t, 16> otherClient{2};

// A free device on this client's connection. Vendor 0x04b4 and product 0x00ab give the hook part
// 04b4.00ab in hex, and the auto-use part 171.1204 in decimal, product first.
DeviceEvent device(uint16_t connectionId, uint32_t address, const char* product = "Webcam") {
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = 1;
    d.product = product;
    d.idVendor = 0x04b4;
    d.idProduct = 0x00ab;
    d.connectionUuid = thisClient;
    return d;
}
// State 3 together with this client's bound UUID marks a device in use here. The bound UUID alone
// with state 1 still counts as free, as the oddlyHeld device shows.
DeviceEvent mine(DeviceEvent d) {
    d.state = 3;
    d.boundConnectionUuid = thisClient;
    return d;
}
DeviceEvent others(DeviceEvent d) {
    d.state = 3;
    d.boundConnectionUuid = otherClient;
    return d;
}

using Requests = std::vector<std::pair<uint16_t, uint32_t>>;

class DeviceUseTest : public ::testing::Test {
protected:
    // Events queued by earlier tests are drained first and then forgotten, so the recorder holds
    // only what this test posts.
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());  // what earlier tests left queued is not ours
        recorder.clear();
    }

    // Every server gets the same name and client uuid; only serial, host and port vary, and those
    // are what the stop-all selectors and hook keys tell apart.
    ConnectionState& addServer(uint16_t id, const char* serial, const char* host = "10.0.0.1", int32_t port = 7575) {
        auto entry = std::make_unique<ConnectionState>();
        ConnectionEvent& info = entry->serverInfo;
        info.connectionId = id;
        info.serverName = "Lab Server";
        info.serverSerial = serial;
        info.host = host;
        info.port = port;
        info.state = 3;
        info.uuid = thisClient;
        ServerTable::Lock lock(held.table);
        return kxtest::placeEntry(held.table, std::move(entry));
    }
    // The result of findConnection is dereferenced without a check, so the server with
    // d.connectionId must already be added.
    void addDevice(const DeviceEvent& d) {
        ServerTable::Lock lock(held.table);
        held.table.findConnection(d.connectionId)->devices.push_back(d);
    }

    // A hook that appends `name` to the hook log.
    void setHook(const wxString& key, const std::string& name) {
        // Each hook is a real shell command that appends its name to the hook log, so the file's
        // lines show which hooks ran and in what order.
        ASSERT_TRUE(temp.settings().writeString(key, "echo " + name + " >> " + hookLog()));
    }
    std::string hookLog() const { return temp.dir() + "/hooks"; }
    // A missing file reads as no hooks run.
    std::vector<std::string> hooksRun() const {
        std::ifstream in(hookLog());
        std::vector<std::string> names;
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
    }
    // Truncates or creates the log, so each case sees only its own hooks.
    void clearHooks() { std::ofstream(hookLog(), std::ios::trunc); }

    // The requests posted for the connections, after everything queued ran.
    Requests requests(int id) {
        // Settling runs every queued event first, because the requests reach the recorder only
        // through the event queue.
        EXPECT_TRUE(testapp::settle());
        Requests out;
        for (const auto& p : recorder.payloads<QualifiedAddressPayload>(id))
            out.emplace_back(p.connectionId, p.address);
        return out;
    }
    Requests takeRequests(int id) {
        Requests out = requests(id);
        // Clearing after reading lets a loop check each case's requests on their own.
        recorder.clear();
        return out;
    }

    void use(uint16_t connectionId, uint32_t address) {
        // The handler is called directly, so any request it makes is seen only after requests()
        // settles the queue.
        held.deviceUse.onUseDevice(*event(EVT_USE_DEVICE, qualified(connectionId, address)));
    }
    void stopUsing(uint16_t connectionId, uint32_t address) {
        held.deviceUse.onStopUsingDevice(*event(EVT_STOP_USING_DEVICE, qualified(connectionId, address)));
    }
    void stopUsingAll(const wxString& selector) {
        StringPayload p;
        p.string = selector;
        held.deviceUse.onStopUsingAll(*event(EVT_STOP_USING_ALL, p));
    }
    void unbindResult(uint16_t connectionId, uint32_t address, UnbindResult result) {
        UnbindAckEvent ack;
        ack.connectionId = connectionId;
        ack.address = address;
        ack.result = result;
        held.deviceUse.handleUnbindAck(*event(EVT_UNBIND_ACK, ack));
    }
    // Administrator mode or daemon (the switches "a" and "n") may release
    // any device.
    void runAs(bool asAdmin, bool asDaemon) { held.host.mayReleaseAny = asAdmin || asDaemon; }
    // Passes on the helper's result; every bind case in these tests expects it to be true.
    bool bindResult(uint16_t connectionId, uint32_t address, BindResult result) {
        return kxtest::bindResult(held.deviceUse, connectionId, address, result);
    }

    // Only the two perform events are recorded; everything else that is posted is ignored.
    kxtest::EventRecorder recorder{{EVT_PERFORM_USE_DEVICE, EVT_PERFORM_STOP_USING_DEVICE}};
    testapp::LogCapture logs;
    kxtest::TempSettings temp{"kxuse"};
    // With a client driver that can be made, or not.
    kxtest::DeviceUseState held{temp.settings()};
};

// Before bind runs every existing hook, from device on port, to device anywhere, to server. The
// hooks for port 13, for SER-2 and for after bind are not run, and exactly one use request
// follows.
TEST_F(DeviceUseTest, UseRunsEveryBeforeBindHookMostSpecificFirst) {
    addServer(1, "SER-1");
    addDevice(device(1, 12));
    setHook("/Events/onClientBeforeBind.04b4.00ab.12.SER-1", "port");
    setHook("/Events/onClientBeforeBind.04b4.00ab", "anywhere");
    setHook("/Events/onClientBeforeBind.SER-1", "server");
    setHook("/Events/onClientBeforeBind.04b4.00ab.13.SER-1", "other-port");
    setHook("/Events/onClientBeforeBind.SER-2", "other-server");
    setHook("/Events/onClientAfterBind.SER-1", "after");

    use(1, 12);
    EXPECT_EQ(hooksRun(), (std::vector<std::string>{"port", "anywhere", "server"}));
    EXPECT_EQ(requests(EVT_PERFORM_USE_DEVICE), (Requests{{1, 12}}));
    EXPECT_EQ(requests(EVT_PERFORM_STOP_USING_DEVICE), Requests{});
}

TEST_F(DeviceUseTest, UseWithoutDriverOrDeviceIsDropped) {
    addServer(1, "SER-1");
    addDevice(device(1, 12));
    setHook("/Events/onClientBeforeBind.04b4.00ab", "anywhere");
    struct Case {
        bool driver;
        uint16_t connectionId;
        uint32_t address;
        bool posted;
    };
    // A missing driver, unknown connection 2 and unknown address 13 each drop the request and the
    // hook with it; only the first case posts.
    const Case cases[] = {
        {true, 1, 12, true},
        {false, 1, 12, false},
        {true, 2, 12, false},
        {true, 1, 13, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "driver " << c.driver << " device " << c.connectionId << "." << c.address);
        clearHooks();
        // Set in every case, so the driver is available again after the second case switches it
        // off.
        held.host.driverAvailable = c.driver;
        use(c.connectionId, c.address);
        EXPECT_EQ(takeRequests(EVT_PERFORM_USE_DEVICE),
                  (c.posted ? Requests{{c.connectionId, c.address}} : Requests{}));
        EXPECT_EQ(hooksRun(), c.posted ? std::vector<std::string>{"anywhere"} : std::vector<std::string>{});
    }
}

// After bind, before unbind and after unbind run only the most specific
// hook that exists; an existing key with an empty command still counts.
// Every case has a server and a device of its own, so no key of an earlier
// case is in the way.
TEST_F(DeviceUseTest, OtherHookChainsRunOnlyTheFirstExistingHook) {
    struct Chain {
        const char* name;
        std::function<void(uint16_t, uint32_t)> trigger;
    };
    const Chain chains[] = {
        {"onClientAfterBind",
         [&](uint16_t id, uint32_t address) { EXPECT_TRUE(bindResult(id, address, BindResult::lent)); }},
        {"onClientBeforeUnbind", [&](uint16_t id, uint32_t address) { stopUsing(id, address); }},
        {"onClientAfterUnbind",
         [&](uint16_t id, uint32_t address) { unbindResult(id, address, UnbindResult::released); }},
    };
    struct Case {
        const char* port;  // command of each hook; null: no key
        const char* anywhere;
        const char* server;
        std::vector<std::string> run;
    };
    // The first existing key wins. A key holding an empty command still runs, returns 0 and ends
    // the chain without writing to the log.
    const Case cases[] = {
        {"port", "anywhere", "server", {"port"}}, {nullptr, "anywhere", "server", {"anywhere"}},
        {nullptr, nullptr, "server", {"server"}}, {nullptr, nullptr, nullptr, {}},
        {"", "anywhere", "server", {}},  // the empty command runs and ends the chain
    };
    // id keeps counting across chains, so each of the fifteen runs has its own server SER-n and
    // vendor 0x1000+n, and no key of one run can match another run's device.
    uint16_t id = 0;
    for (const Chain& chain : chains) {
        for (const Case& c : cases) {
            ++id;
            SCOPED_TRACE(testing::Message() << chain.name << " case " << id);
            const wxString serial = wxString::Format("SER-%u", static_cast<unsigned>(id));
            addServer(id, serial.utf8_str());
            DeviceEvent d = mine(device(id, 12));
            d.idVendor = static_cast<uint16_t>(0x1000 + id);
            addDevice(d);
            const wxString base = wxString("/Events/") + chain.name;
            // Lower-case four-digit hex; for example, id 3 gives vendor 0x1003 and the key part
            // .1003.00ab.
            const wxString anywhereKey = base + wxString::Format(".%04x.00ab", static_cast<unsigned>(d.idVendor));
            const wxString portKey = anywhereKey + ".12." + serial;
            const auto set = [&](const wxString& key, const char* name) {
                if (!name) return;
                if (*name)
                    setHook(key, name);
                else
                    ASSERT_TRUE(temp.settings().writeString(key, ""));
            };
            set(portKey, c.port);
            set(anywhereKey, c.anywhere);
            set(base + "." + serial, c.server);
            clearHooks();
            chain.trigger(id, 12);
            EXPECT_EQ(hooksRun(), c.run);
            if (c.port && !*c.port) {
                // Flushing first makes the pending log line reach the capture before it is
                // searched.
                wxLog::FlushActive();
                EXPECT_TRUE(logs.contains("Executed " + portKey + " \"\" returned 0"));
            }
        }
    }
}

TEST_F(DeviceUseTest, BindResultsRunAfterBindHooksOnlyForASuccess) {
    addServer(1, "SER-1");
    addDevice(mine(device(1, 12)));
    addDevice(mine(device(1, 0)));
    setHook("/Events/onClientAfterBind.SER-1", "after");
    struct Case {
        uint32_t address;
        BindResult result;
        bool runs;
    };
    // Only lent on the known device at 12 runs the hook. Every refusal, the device at address 0
    // and the unknown address 13 run none.
    const Case cases[] = {{12, BindResult::lent, true},           {12, BindResult::error, false},
                          {12, BindResult::notAuthorized, false}, {12, BindResult::passwordRequired, false},
                          {12, BindResult::alreadyInUse, false},  {0, BindResult::lent, false},
                          {13, BindResult::lent, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << c.address << " result " << static_cast<int>(c.result));
        clearHooks();
        EXPECT_TRUE(bindResult(1, c.address, c.result));  // the pending waits see every result
        EXPECT_EQ(hooksRun(), c.runs ? std::vector<std::string>{"after"} : std::vector<std::string>{});
    }
}

TEST_F(DeviceUseTest, StoppingAHeldDeviceSwitchesOffTheRulesThatCoverIt) {
    addServer(1, "SER-1");
    addDevice(mine(device(1, 12)));
    // Releasing a device this client holds turns off only the rules set to 1 that cover it: its
    // port rule and All. The device-on-port rule at 0, the device rule at 2, the missing server
    // rule, port 13 and SER-2 are all left as they are.
    const struct {
        const char* key;
        const char* before;  // null: missing
        const char* after;
    } rules[] = {
        {"/AutoShare/SER-1.171.1204.12", "0", "0"},  // device on port, left as it is
        {"/AutoShare/SER-1.171.1204", "2", "2"},     // device, not "1"
        {"/AutoShare/SER-1.12", "1", "0"},           // port
        {"/AutoShare/SER-1", nullptr, nullptr},      // server, missing
        {"/AutoShare/All", "1", "0"},
        {"/AutoShare/SER-1.13", "1", "1"},  // another port
        {"/AutoShare/SER-2", "1", "1"},     // another server
    };
    for (const auto& r : rules) {
        if (r.before) {
            ASSERT_TRUE(temp.settings().writeString(r.key, r.before));
        }
    }
    stopUsing(1, 12);
    EXPECT_EQ(requests(EVT_PERFORM_STOP_USING_DEVICE), (Requests{{1, 12}}));
    for (const auto& r : rules) {
        wxString value;
        EXPECT_EQ(temp.settings().readString(r.key, value), r.after != nullptr) << r.key;
        if (r.after) {
            EXPECT_EQ(value, r.after) << r.key;
        }
    }
}

TEST_F(DeviceUseTest, StoppingADeviceThisClientDoesNotHoldNeedsAdminOrDaemon) {
    addServer(1, "SER-1");
    addDevice(others(device(1, 12)));
    addDevice(device(1, 14));  // free
    setHook("/Events/onClientBeforeUnbind.04b4.00ab", "before");
    ASSERT_TRUE(temp.settings().writeString("/AutoShare/SER-1.12", "1"));
    struct Case {
        bool admin, daemon;
        uint16_t connectionId;
        uint32_t address;
        bool posted, hook;
    };
    // Without either right, neither another client's device 12 nor the free device 14 is released;
    // with one, both are, and the before-unbind hook runs. Address 99 and connection 7 have no
    // record, so a permitted request still goes out but no hook runs.
    const Case cases[] = {
        {false, false, 1, 12, false, false}, {true, false, 1, 12, true, true},  {false, true, 1, 12, true, true},
        {false, false, 1, 14, false, false}, {true, false, 1, 14, true, true},  {false, false, 1, 99, false, false},
        {true, false, 1, 99, true, false},                                       // no record: no hook
        {false, false, 7, 12, false, false}, {false, true, 7, 12, true, false},  // no connection
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "admin " << c.admin << " daemon " << c.daemon << " device " << c.connectionId
                                        << "." << c.address);
        runAs(c.admin, c.daemon);
        clearHooks();
        stopUsing(c.connectionId, c.address);
        EXPECT_EQ(takeRequests(EVT_PERFORM_STOP_USING_DEVICE),
                  (c.posted ? Requests{{c.connectionId, c.address}} : Requests{}));
        EXPECT_EQ(hooksRun(), c.hook ? std::vector<std::string>{"before"} : std::vector<std::string>{});
    }
    EXPECT_EQ(temp.settings().readString("/AutoShare/SER-1.12", ""), "1");  // rules of others' devices stay
}

TEST_F(DeviceUseTest, StopUsingAllSelectsServersByHostPortOrTetherlyAddress) {
    // Servers 1 and 2 differ only in port, and servers 1 and 3 only in host, so each selector
    // shows which parts it compares.
    addServer(1, "S1", "10.0.0.1", 7575);
    addServer(2, "S2", "10.0.0.1", 7576);
    addServer(3, "S3", "::1", 7575);
    addServer(4, "S4", "fe80::1", 7580);
    ConnectionState& tetherly = addServer(5, "S5", "peer", 7575);
    // "LxeUnq9kZGnjGz2iLgMoTd-177em": these bytes in Base58.
    for (uint8_t i = 0; i < 16; ++i) tetherly.serverInfo.tetherlyId[i] = static_cast<uint8_t>(0xA1 + i);
    tetherly.serverInfo.tetherlyPin = {0x00, 0x12, 0x34, 0x56};
    // Server n holds device 10+n, so each selector's expected requests follow from its server ids.
    for (uint16_t id = 1; id <= 5; ++id) addDevice(mine(device(id, 10 + id)));
    runAs(false, false);

    struct Case {
        const char* selector;
        std::vector<uint16_t> servers;
    };
    // An empty selector takes every server, and a bare host takes every port of that host. A port
    // that is missing, non-numeric or signed matches nothing, and IPv6 hosts match with a trailing
    // :port or in brackets.
    const Case cases[] = {
        {"", {1, 2, 3, 4, 5}},
        {"10.0.0.1", {1, 2}},
        {"10.0.0.1:7576", {2}},
        {"10.0.0.1:7577", {}},
        {"10.0.0.1:x", {}},
        {"10.0.0.1:", {}},
        {"10.0.0.1:+7575", {}},
        {"10.0.0.2", {}},
        {"::1", {3}},
        {"::1:7575", {3}},
        {"[::1]:7575", {3}},
        {"fe80::1", {4}},
        {"fe80::1:7580", {4}},
        {"fe80::1:7575", {}},
        {"LxeUnq9kZGnjGz2iLgMoTd-177em", {5}},
        {"LxeUnq9kZGnjGz2iLgMoTd-177eo", {}},  // another PIN
        {"LxeUnq9kZGnjGz2iLgMoT0-177em", {}},  // "0" is not Base58
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        // Every selector runs against the same servers, because stop-all only posts requests and
        // the test never feeds back unbind acks.
        stopUsingAll(c.selector);
        Requests expected;
        for (uint16_t id : c.servers) expected.emplace_back(id, 10 + id);
        Requests got = takeRequests(EVT_PERFORM_STOP_USING_DEVICE);
        // Sorted because requests over several servers come in the table's order, which the test
        // does not fix.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
}

// Only devices in use are released; another client's only in administrator
// mode or as a daemon. No hook runs and no rule changes.
TEST_F(DeviceUseTest, StopUsingAllReleasesDevicesInUse) {
    addServer(1, "S1");
    addDevice(mine(device(1, 1)));
    addDevice(others(device(1, 2)));
    addDevice(device(1, 3));  // present and free
    DeviceEvent oddlyHeld = device(1, 4);
    oddlyHeld.boundConnectionUuid = thisClient;  // free, whatever the ids say
    addDevice(oddlyHeld);
    setHook("/Events/onClientBeforeUnbind.04b4.00ab", "before");
    ASSERT_TRUE(temp.settings().writeString("/AutoShare/All", "1"));
    struct Case {
        bool admin, daemon;
        std::vector<uint32_t> released;
    };
    // With no rights this client releases only its own device 1; either right adds another
    // client's device 2. The free device 3 and oddlyHeld device 4, both in state 1, are never
    // released.
    const Case cases[] = {{false, false, {1}}, {true, false, {1, 2}}, {false, true, {1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "admin " << c.admin << " daemon " << c.daemon);
        runAs(c.admin, c.daemon);
        stopUsingAll("");
        Requests expected;
        for (uint32_t address : c.released) expected.emplace_back(1, address);
        Requests got = takeRequests(EVT_PERFORM_STOP_USING_DEVICE);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
    // Stop-all skips the before-unbind hook that a single stop runs, and leaves the All rule at 1,
    // where a single stop of a held device would switch it off.
    EXPECT_EQ(hooksRun(), std::vector<std::string>{});
    EXPECT_EQ(temp.settings().readString("/AutoShare/All", ""), "1");
}

TEST_F(DeviceUseTest, StopUsingAllLocalReleasesWhatThisClientHolds) {
    addServer(1, "S1");
    addServer(2, "S2");
    addDevice(mine(device(1, 1)));
    addDevice(others(device(1, 2)));
    addDevice(mine(device(2, 3)));
    addDevice(device(2, 4));
    // Administrator rights are on, yet only the devices bound to this client are released: 1.1 and
    // 2.3, not another client's 1.2 or the free 2.4.
    runAs(true, false);
    // The event is built directly with the stop-all-local id and carries no payload.
    held.deviceUse.onStopUsingAllLocal(*std::make_unique<wxThreadEvent>(wxEVT_THREAD, EVT_STOP_USING_ALL_LOCAL));
    Requests got = requests(EVT_PERFORM_STOP_USING_DEVICE);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Requests{{1, 1}, {2, 3}}));
}

TEST_F(DeviceUseTest, KickedOffOwnDeviceIsRememberedForReuse) {
    addServer(1, "S1");
    addDevice(mine(device(1, 1, "Webcam")));
    addDevice(others(device(1, 2, "Printer")));
    setHook("/Events/onClientAfterUnbind.04b4.00ab", "after");
    struct Case {
        uint32_t address;
        UnbindResult result;
        bool remembered;
    };
    // Only takenAway on this client's own device is remembered. Another client's device, a plain
    // release and the unknown address 9 are not.
    const Case cases[] = {{1, UnbindResult::takenAway, true},
                          {2, UnbindResult::takenAway, false},
                          {1, UnbindResult::released, false},
                          {1, UnbindResult::released, false},
                          {9, UnbindResult::takenAway, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << c.address << " result " << static_cast<int>(c.result));
        // Releasing 1.1 by hand clears any earlier kick, so the list holds at most this case's
        // device.
        held.autoUse.releasedByHand(1, 1);  // forgets the earlier kick
        clearHooks();
        const int kicked = logs.count("You were just kicked off");
        unbindResult(1, c.address, c.result);
        wxLog::FlushActive();
        // kicked is 1 once the first case has logged its kick. In the second case, for example,
        // the product count of 1 minus 1 gives the expected 0.
        EXPECT_EQ(logs.count("You were just kicked off 'Webcam'") - (kicked ? 1 : 0), c.remembered ? 1 : 0);
        EXPECT_EQ(logs.count("You were just kicked off"), kicked + (c.remembered ? 1 : 0));
        const std::list<QualifiedAddressPayload>& remembered = held.autoUse.kickedOffDevices();
        ASSERT_EQ(remembered.size(), c.remembered ? 1u : 0u);
        if (c.remembered) {
            EXPECT_EQ(remembered.front().connectionId, 1);
            EXPECT_EQ(remembered.front().address, 1u);
        }
        // The after-unbind hook runs for every known device.
        EXPECT_EQ(hooksRun(), c.address != 9 ? std::vector<std::string>{"after"} : std::vector<std::string>{});
    }
}

TEST_F(DeviceUseTest, HookLogShowsKeyAndCommandAsTheyAre) {
    // exit 3 shows as 768, the raw wait status with the exit code in its second byte. The % signs
    // in the key and command are logged untouched, not taken as format directives.
    held.deviceUse.executeClientHook("/Events/onClientAfterBind.100%", "printf '%s %d%%\\n' x 5 >/dev/null; exit 3");
    held.deviceUse.executeClientHook("/Events/onClientBeforeBind.%n", "true %s");
    wxLog::FlushActive();
    EXPECT_TRUE(
        logs.contains("Executed /Events/onClientAfterBind.100% \"printf '%s %d%%\\n' x 5 >/dev/null; exit 3\" "
                      "returned 768"));
    EXPECT_TRUE(logs.contains("Executed /Events/onClientBeforeBind.%n \"true %s\" returned 0"));
}

// A server name that would reach other keys is escaped or names no hook at
// all; the device's own key still works for it.
TEST_F(DeviceUseTest, HookKeysOfHostileServerNames) {
    struct Case {
        const char* serial;
        const char* serverKey;  // null: refused
        bool rawKeys;           // the unescaped keys can be written to look for them
    };
    // a/b and 100% keep a server hook under their percent-escaped key. For ../x, x/.. and a name
    // with a newline the server part is refused, so only device-wide keys can run. Raw keys are
    // set for some names to show that the unescaped text is never looked up.
    const Case cases[] = {
        {"a/b", "/Events/onClientAfterBind.a%2Fb", true},
        {"100%", "/Events/onClientAfterBind.100%25", true},
        {"../x", nullptr, true},
        {"x/..", nullptr, false},
        {"a\nb", nullptr, false},
    };
    uint16_t id = 0;
    for (const Case& c : cases) {
        ++id;
        SCOPED_TRACE(c.serial);
        addServer(id, c.serial);
        DeviceEvent d = mine(device(id, 12));
        // A vendor of 0x2000+id keeps each case's device-wide key apart from the others.
        d.idVendor = static_cast<uint16_t>(0x2000 + id);
        addDevice(d);
        const wxString anywhereKey =
            wxString::Format("/Events/onClientAfterBind.%04x.00ab", static_cast<unsigned>(d.idVendor));
        if (c.serverKey) setHook(c.serverKey, "server");
        // What the name would have reached as it is.
        if (c.rawKeys) {
            setHook(wxString("/Events/onClientAfterBind.") + c.serial, "hostile");
            setHook(anywhereKey + ".12." + c.serial, "hostile");
        }
        clearHooks();
        EXPECT_TRUE(bindResult(id, 12, BindResult::lent));
        EXPECT_EQ(hooksRun(), c.serverKey ? std::vector<std::string>{"server"} : std::vector<std::string>{});

        // Once the device-wide key exists it is the first existing hook, so it alone runs, even
        // for names whose server hook is set.
        setHook(anywhereKey, "anywhere");
        clearHooks();
        EXPECT_TRUE(bindResult(id, 12, BindResult::lent));
        EXPECT_EQ(hooksRun(), std::vector<std::string>{"anywhere"});
    }
}

}  // namespace
