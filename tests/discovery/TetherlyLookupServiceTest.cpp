// The Tetherly lookup: its own identity in the configuration, the address
// list handlers, the idle state without a rendezvous service, and meeting a
// listed server (a rendezvous client of mode 1) through the test rendezvous
// service up to the hand-over of the punched socket, the wrong-PIN removal and
// repeated attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "base/ServerAddress.h"
#include "discovery/RendezvousLab.h"
#include "discovery/TetherlyLookupService.h"
#include "events/CommandPayloads.h"
#include "events/DiscoveryPayloads.h"
#include "events/EventBus.h"
#include "link/Framing.h"
#include "os/Fd.h"
#include "support/EventRecorder.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

using namespace rendezvous;
using namespace rdvtest;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;

wxString addressOf(const TetherlyId& id, const TetherlyPin& pin) {
    return base58Text(id.data(), id.size()) + "-" + base58Text(pin.data(), pin.size());
}

// Keeps what would become the transport instead of making one.
class HandOverLookup : public TetherlyLookupService {
public:
    using TetherlyLookupService::TetherlyLookupService;
    ~HandOverLookup() override { unbindEvents(); }
    std::optional<TetherlyRendezvousConnectionAvailablePayload> handed;  // main thread; holds the socket
    wxString host;
    int port = 0;
    bool ssl = true;

protected:
    std::unique_ptr<Framing> createFraming(const wxString& h, int p, bool useTls,
                                           const TetherlyRendezvousConnectionAvailablePayload& peer) override {
        handed = peer;
        host = h;
        port = p;
        ssl = useTls;
        return nullptr;
    }
};

class TetherlyLookupTest : public ::testing::Test {
protected:
    void SetUp() override { temp.emplace("kxtetherly"); }
    void TearDown() override { temp.reset(); }
    Settings& settings() { return temp->settings(); }
    wxString hubs() { return settings().readString("/Settings/ManualHubs", wxEmptyString); }

    std::optional<kxtest::TempSettings> temp;
};

TEST_F(TetherlyLookupTest, WithoutARendezvousServiceItStaysIdleAndSaysSoOnce) {
    testapp::LogCapture log;
    TetherlyLookupService lookup(settings(), testapp::bus());
    lookup.start();
    LookupStateControlEvent control;
    control.name = "Tetherly Lookup";
    control.action = 0;
    bus::post(EVT_LOOKUP_STATE_CONTROL, control);
    ASSERT_TRUE(testapp::settle());
    EXPECT_TRUE(lookup.isStopped());
    EXPECT_EQ(log.count("No Tetherly rendezvous service is set"), 1);
    EXPECT_EQ(settings().readString("/Transport/TetherlyId", wxEmptyString), wxString());
    lookup.unbindEvents();
}

TEST_F(TetherlyLookupTest, IdentityIsMadeOnceKeptAndRemadeWhenUnreadable) {
    settings().writeString("/Transport/TetherlyHostname", "127.0.0.1");  // empty list: no attempt
    TetherlyId firstId;
    TetherlyPin firstPin;
    {
        testapp::LogCapture log;
        TetherlyLookupService lookup(settings(), testapp::bus());
        const wxString idText = settings().readString("/Transport/TetherlyId", wxEmptyString);
        const wxString pinText = settings().readString("/Transport/TetherlyPin", wxEmptyString);
        EXPECT_LE(idText.length(), 22u);
        EXPECT_GE(idText.length(), 16u);
        EXPECT_GE(pinText.length(), 4u);
        EXPECT_LE(pinText.length(), 6u);
        firstId = lookup.ownId();
        firstPin = lookup.ownPin();
        EXPECT_NE(firstId, TetherlyId{});
        EXPECT_NE(firstPin, TetherlyPin{});
        EXPECT_EQ(idText, base58Text(firstId.data(), firstId.size()));
        EXPECT_EQ(pinText, base58Text(firstPin.data(), firstPin.size()));
        ASSERT_TRUE(testapp::settle());
        EXPECT_FALSE(log.contains("regenerating"));
        EXPECT_FALSE(log.contains(pinText));  // the PIN never goes to the log
    }
    {
        TetherlyLookupService again(settings(), testapp::bus());
        EXPECT_EQ(again.ownId(), firstId);
        EXPECT_EQ(again.ownPin(), firstPin);
    }
    struct Case {
        const char* key;
        const char* text;
        const char* record;
    };
    const Case cases[] = {
        {"/Transport/TetherlyId", "LxeUnq9kZGnjGz2iLgMoT0", "Cannot decode your tetherlyId, regenerating..."},
        {"/Transport/TetherlyPin", "7YXq9H", "Cannot decode your tetherlyPin, regenerating..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        settings().writeString(c.key, c.text);
        testapp::LogCapture log;
        TetherlyLookupService remade(settings(), testapp::bus());
        ASSERT_TRUE(testapp::settle());
        EXPECT_TRUE(log.contains(c.record));
        const wxString now = settings().readString(c.key, wxEmptyString);
        EXPECT_NE(now, c.text);
        EXPECT_FALSE(now.empty());
    }
}

TEST_F(TetherlyLookupTest, AddAndRemoveEditTheListAsText) {
    struct Case {
        const char* list;
        const char* address;
        const char* added;
        const char* removed;
    };
    const Case cases[] = {
        {"", "LxeUnq9kZGnjGz2iLgMoTd-177em", "LxeUnq9kZGnjGz2iLgMoTd-177em", ""},
        {"host:7575", "A-B", "host:7575,A-B", "host:7575"},
        {"LxeUnq9kZGnjGz2iLgMoTd-177em", "LxeUnq9kZGnjGz2iLgMoTd-177em", "LxeUnq9kZGnjGz2iLgMoTd-177em", ""},
        {"a:1,X-Y,b:2", "X-Y", "a:1,X-Y,b:2", "a:1,b:2"},
        {"X-Y,b:2", "X-Y", "X-Y,b:2", "b:2"},
        {"a:1,X-Y", "X-Y", "a:1,X-Y", "a:1"},
        // Whole entries only: an entry that starts with the address stays.
        {"a:1,X-Y1", "X-Y", "a:1,X-Y1", "a:1,X-Y1"},
        {"X-Y.example:7575,X-Y", "X-Y", "X-Y.example:7575,X-Y", "X-Y.example:7575"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(TetherlyLookupService::listWith(c.list, c.address), c.added);
        bool removed = false;
        const wxString left = TetherlyLookupService::listWithout(c.list, c.address, removed);
        EXPECT_EQ(left, c.removed);
        EXPECT_EQ(removed, left != c.list);
    }
    bool removed = true;
    EXPECT_EQ(TetherlyLookupService::listWithout("a:1", "X-Y", removed), "a:1");
    EXPECT_FALSE(removed);
    EXPECT_EQ(TetherlyLookupService::maskedAddress("LxeUnq9kZGnjGz2iLgMoTd-177em"), "LxeUnq9kZGnjGz2iLgMoTd-*****");

    // Through the events, on the main thread.
    TetherlyLookupService lookup(settings(), testapp::bus());
    StringPayload address;
    address.string = "LxeUnq9kZGnjGz2iLgMoTd-177em";
    settings().writeString("/Settings/ManualHubs", "h:1");
    bus::post(EVT_ADD_TETHERLY_HUB, address);
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(hubs(), "h:1,LxeUnq9kZGnjGz2iLgMoTd-177em");
    bus::post(EVT_REMOVE_TETHERLY_HUB, address);
    ASSERT_TRUE(testapp::settle());
    EXPECT_EQ(hubs(), "h:1");
    lookup.unbindEvents();
}

// A listed server, played by a rendezvous client of mode 1 registered with
// the test service, all in one namespace.
class TetherlyMeetingNet : public TetherlyLookupTest {
protected:
    void SetUp() override {
        NETLAB_SKIP_UNLESS_POSSIBLE();
        TetherlyLookupTest::SetUp();
        ASSERT_TRUE(lab.up(1)) << lab.error();
        RendezvousOptions options = lab.options(serverId, serverPin);
        options.mode = 1;
        netlab::ScopedNetns in(lab.ns());
        serverEnd = std::make_unique<RendezvousClient>(options, server, random);
        ASSERT_TRUE(serverEnd->start());
        ASSERT_TRUE(lab.waitLine("REGISTERED"));
        settings().writeString("/Transport/TetherlyHostname", serviceAddress);
        settings().writeString("/Transport/TetherlyPort", wxString::Format("%d", lab.port()));
    }
    void TearDown() override {
        serverEnd.reset();
        TetherlyLookupTest::TearDown();
    }
    // Made in the namespace, so its threads and sockets are there.
    template <class Lookup>
    std::unique_ptr<Lookup> makeLookup(TetherlyTimings timings, TetherlyConnectedCheck connected = {}) {
        netlab::ScopedNetns in(lab.ns());
        return std::make_unique<Lookup>(settings(), testapp::bus(), std::move(connected), timings);
    }
    static TetherlyTimings quick() {
        TetherlyTimings t;
        t.firstDelay = 0ms;
        t.cycle = 60s;  // one cycle unless a test wants more
        t.attemptLimit = kxtest::scaled(15s);
        return t;
    }

    const TetherlyId serverId = [] {
        TetherlyId id;
        for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA1 + i);
        return id;
    }();
    const TetherlyPin serverPin{0x00, 0x12, 0x34, 0x56};
    RendezvousLab lab;
    RandomSource random;
    Recorder server{"kx-test-server"};
    std::unique_ptr<RendezvousClient> serverEnd;
};

TEST_F(TetherlyMeetingNet, AListedServerIsMetAndItsSocketHandedOver) {
    settings().writeString("/Settings/ManualHubs", "10.0.0.9:7575," + addressOf(serverId, serverPin));
    testapp::LogCapture log;
    auto lookup = makeLookup<HandOverLookup>(quick());
    ASSERT_TRUE(testapp::pumpUntil([&] { return lookup->handed.has_value(); }, kWait));
    const auto& handed = *lookup->handed;
    EXPECT_EQ(handed.peerId, serverId);
    EXPECT_EQ(lookup->host, wxString(serviceAddress));  // the server's address as the service saw it
    EXPECT_FALSE(lookup->ssl);
    EXPECT_FALSE(log.contains(base58Text(serverPin.data(), serverPin.size())));
    ASSERT_TRUE(server.waitFor([&](const Recorder::State& s) { return s.link.has_value(); }));
    {
        MutexLock guard(server.lock);
        EXPECT_NE(handed.role, server.state.link->role);
        EXPECT_EQ(lookup->port, ntohs(reinterpret_cast<const sockaddr_in&>(server.state.link->localAddress).sin_port));
        sockaddr_storage to;
        std::memcpy(&to, handed.peerAddress.data(), sizeof to);
        ASSERT_NE(handed.socket.get<os::Fd>(), nullptr);
        EXPECT_TRUE(passes(handed.socket.get<os::Fd>()->get(), to, server.state.link->socket));
    }
    EXPECT_EQ(lookup->attemptsStarted(), 1u);  // one per cycle, for the Tetherly entry only
}

TEST_F(TetherlyMeetingNet, AWrongPinRemovesTheAddressWithoutLoggingThePin) {
    const TetherlyPin wrong{0x00, 0x12, 0x34, 0x57};
    const wxString address = addressOf(serverId, wrong);
    settings().writeString("/Settings/ManualHubs", "h:1," + address);
    testapp::LogCapture log;
    kxtest::EventRecorder removals({EVT_REMOVE_TETHERLY_HUB});
    auto lookup = makeLookup<HandOverLookup>(quick());
    ASSERT_TRUE(testapp::pumpUntil([&] { return hubs() == "h:1"; }, kWait));
    EXPECT_TRUE(log.contains(TetherlyLookupService::maskedAddress(address) +
                             " is no longer a valid Tetherly address, removing..."));
    EXPECT_FALSE(log.contains(base58Text(wrong.data(), wrong.size())));
    EXPECT_FALSE(lookup->handed);
    lookup.reset();  // ends the attempt still running
}

// A wrong-PIN answer removes the one entry that is the address asked about:
// not another listed address the answer names instead, nor a longer entry
// that starts with the address.
TEST_F(TetherlyMeetingNet, AWrongPinRemovesOnlyTheAddressAskedAbout) {
    const TetherlyPin wrong{0x00, 0x12, 0x34, 0x57};
    const wxString asked = addressOf(serverId, wrong);
    TetherlyId otherId = serverId;  // registered by no one: asked about, never answered
    otherId[0] ^= 0xFF;
    const wxString other = addressOf(otherId, serverPin);
    struct Case {
        const char* what;
        wxString list;
        bool answerNamesOther;
        wxString left;
    };
    const Case cases[] = {
        {"an entry starts with the address", asked + ".example:7575," + asked, false, asked + ".example:7575"},
        // From here on the service names the other address.
        {"the answer names another listed address", other + "," + asked, true, other + "," + asked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.answerNamesOther) {
            ASSERT_TRUE(lab.tell("WRONGPIN-NAMES " + hex(otherId) + " " + hex(serverPin)));
            ASSERT_TRUE(lab.waitLine("NAMING")) << lab.transcript();
        }
        settings().writeString("/Settings/ManualHubs", c.list);
        testapp::LogCapture log;
        auto lookup = makeLookup<HandOverLookup>(quick());
        if (c.answerNamesOther) {
            ASSERT_TRUE(testapp::pumpUntil([&] { return log.contains("is ignored"); }, kWait)) << hubs();
            ASSERT_TRUE(testapp::settle());
        } else {
            ASSERT_TRUE(testapp::pumpUntil([&] { return hubs() != c.list; }, kWait));
        }
        EXPECT_EQ(hubs(), c.left);
        lookup.reset();
    }
}

TEST_F(TetherlyMeetingNet, AnAttemptWithoutAnswerEndsAndTheNextCycleTriesAgain) {
    TetherlyId nobody = serverId;  // registered by no one: the service never answers
    nobody[0] ^= 0xFF;
    settings().writeString("/Settings/ManualHubs", addressOf(nobody, serverPin));
    TetherlyTimings timings = quick();
    timings.attemptLimit = 200ms;
    timings.cycle = 300ms;
    auto lookup = makeLookup<HandOverLookup>(timings);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lab.waitLine("CONNECT " + hex(nobody))) << i;
    EXPECT_GE(lookup->attemptsStarted(), 3u);
    lookup.reset();  // stop joins every attempt
    EXPECT_FALSE(server.waitFor([&](const Recorder::State& s) { return s.link.has_value(); }, 0ms));
}

TEST_F(TetherlyMeetingNet, AConnectedServerIsNotLookedFor) {
    settings().writeString("/Settings/ManualHubs", addressOf(serverId, serverPin));
    std::atomic<int> asked{0};
    TetherlyTimings timings = quick();
    timings.cycle = 50ms;
    auto lookup = makeLookup<HandOverLookup>(timings, [&](const std::array<uint8_t, 16>& id) {
        EXPECT_EQ(id, serverId);
        ++asked;
        return true;
    });
    ASSERT_TRUE(testapp::pumpUntil([&] { return asked.load() >= 3; }, kWait));
    EXPECT_EQ(lookup->attemptsStarted(), 0u);
    lookup.reset();
}

}  // namespace
