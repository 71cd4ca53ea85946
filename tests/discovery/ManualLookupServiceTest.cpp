// The manual server list: its entry rules, and what it reports.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "discovery/ManualLookupService.h"
#include "events/CommandPayloads.h"
#include "events/DiscoveryPayloads.h"
#include "events/EventBus.h"
#include "link/Framing.h"
#include "support/EventRecorder.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

TEST(ManualList, EditsWorkOnWholeEntries) {
    struct Case {
        const char* list;
        const char* entry;
        bool contained;
        const char* without;
    };
    // Each case expects removal to report exactly what containment reports. Matching is on whole
    // comma-separated entries, so "ab:1" does not hold "b:1" and "host:7575" does not hold
    // "host:75". Case is ignored, so "Box:7575" holds "box:7575", and every copy of a duplicated
    // entry goes.
    const Case cases[] = {
        {"jukebox:7575", "box:7575", false, "jukebox:7575"},
        {"ab:1,b:1", "b:1", true, "ab:1"},
        {"a:1,b:1,c:1", "b:1", true, "a:1,c:1"},
        {"b:1,a:1", "b:1", true, "a:1"},
        {"a:1,b:1", "b:1", true, "a:1"},
        {"host:7575", "host:75", false, "host:7575"},
        {"Box:7575", "box:7575", true, ""},
        {"b:1,b:1", "b:1", true, ""},
        {"", "b:1", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.entry);
        EXPECT_EQ(ManualLookupService::listContains(c.list, c.entry), c.contained);
        bool removed = false;
        EXPECT_EQ(ManualLookupService::listWithout(c.list, c.entry, removed), c.without);
        EXPECT_EQ(removed, c.contained);
    }
}

TEST(ManualList, SslPorts) {
    // The port must equal a whole item of the comma list: "x7574" does not match 7574, and an
    // empty list matches no port.
    EXPECT_TRUE(ManualLookupService::isSslPort(7574, "7574"));
    EXPECT_TRUE(ManualLookupService::isSslPort(443, "7574,443"));
    EXPECT_FALSE(ManualLookupService::isSslPort(44, "7574,443"));
    EXPECT_FALSE(ManualLookupService::isSslPort(7575, ""));
    EXPECT_FALSE(ManualLookupService::isSslPort(7574, "x7574"));
}

class ManualLookupTest : public ::testing::Test {
protected:
    struct Offer {
        wxString key, host;
        int port;
        bool ssl;
    };

    void SetUp() override {
        // Settling before clearing keeps events queued by earlier tests out of this test's record.
        ASSERT_TRUE(testapp::settle());  // what earlier tests left queued is not ours
        recorder.clear();
        temp.emplace("kxmanual");
        settings = &temp->settings();
    }
    void TearDown() override {
        // The lookup goes first because it was built on the Settings that temp owns; resetting
        // temp first would leave it holding a destroyed object.
        lookup.reset();
        temp.reset();
    }

    std::vector<Offer> offers() const {
        std::vector<Offer> out;
        for (const LookupStateChangePayload& p : recorder.payloads<LookupStateChangePayload>(EVT_LOOKUP_STATE_CHANGE)) {
            const Framing* t = p.framing.get<Framing>();
            // Only state changes that carry a Framing count as offers; any others are skipped.
            if (!t) continue;
            out.push_back({p.key, t->host, t->port, t->secure});
        }
        return out;
    }

    // The lookup's first run, a second after it was made, reports on this
    // thread: once its first offer is in and the bus settled, it is over.
    bool waitFirstLookup() { return recorder.waitForCount(EVT_LOOKUP_STATE_CHANGE, 1) && testapp::settle(); }

    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
    std::unique_ptr<ManualLookupService> lookup;
    kxtest::EventRecorder recorder{{EVT_LOOKUP_STATE_CHANGE}};
};

TEST_F(ManualLookupTest, ReportsListedServersAboutASecondAfterStart) {
    const std::string tetherly = std::string(20, 'a') + "-";
    settings->writeString("/Settings/ManualHubs",
                          "10.0.0.5:7575,10.0.0.6,[fe80::1]:7574,fe80::1:7575," + tetherly + ",h:x,Box:443");
    // Both 7574 and 443 are listed, so "[fe80::1]:7574" and "Box:443" are expected to be marked
    // secure, while the 7575 entries are not.
    settings->writeString("/General/SSLPort", "7574,443");
    const auto made = std::chrono::steady_clock::now();
    lookup = std::make_unique<ManualLookupService>(*settings, testapp::bus());
    ASSERT_TRUE(waitFirstLookup());
    // Nothing was offered before the first run, and that came a second on.
    EXPECT_GE(std::chrono::steady_clock::now() - made, 1s);
    const std::vector<Offer> first = offers();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].host, "10.0.0.5");
    EXPECT_EQ(first[0].port, 7575);
    EXPECT_EQ(first[0].key, "10.0.0.5:7575");
    EXPECT_FALSE(first[0].ssl);
    EXPECT_EQ(first[1].host, "[fe80::1]");
    EXPECT_TRUE(first[1].ssl);
    EXPECT_EQ(first[2].host, "fe80::1");
    EXPECT_EQ(first[3].host, "Box");
    EXPECT_TRUE(first[3].ssl);

    // Every refresh reports them again.
    LookupStateControlEvent refresh;
    refresh.action = 2;
    bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
    ASSERT_TRUE(testapp::settle());
    // The four offers of the first run plus four more from the refresh (action 2) make eight.
    EXPECT_EQ(offers().size(), 8u);
}

TEST_F(ManualLookupTest, AddAndRemoveEditTheList) {
    settings->writeString("/Settings/ManualHubs", "jukebox:7575");
    lookup = std::make_unique<ManualLookupService>(*settings, testapp::bus());
    // The first run reports the list as it is; the edits come after it.
    ASSERT_TRUE(waitFirstLookup());
    ASSERT_EQ(offers().size(), 1u);
    EXPECT_EQ(offers()[0].key, "jukebox:7575");
    // Clearing here means the offer counts below cover only the add and remove events.
    recorder.clear();

    HostPortPayload hub;
    hub.host = "Box";
    hub.port = 7575;
    bus::post(EVT_ADD_MANUAL_HUB, hub);
    ASSERT_TRUE(testapp::settle());
    // The stored entry is lower-cased and appended after a comma, while the offer below keeps the
    // host's case as given.
    EXPECT_EQ(settings->readString("/Settings/ManualHubs", ""), "jukebox:7575,box:7575");
    ASSERT_EQ(offers().size(), 1u);
    EXPECT_EQ(offers()[0].host, "Box");  // the host as given
    EXPECT_EQ(offers()[0].key, "box:7575");

    // The same entry again changes nothing and reports nothing.
    bus::post(EVT_ADD_MANUAL_HUB, hub);
    ASSERT_TRUE(testapp::settle());
    // The count stays at the one offer from the first add, so the repeated add reported nothing.
    EXPECT_EQ(offers().size(), 1u);
    EXPECT_EQ(settings->readString("/Settings/ManualHubs", ""), "jukebox:7575,box:7575");

    bus::post(EVT_REMOVE_MANUAL_HUB, hub);
    ASSERT_TRUE(testapp::settle());
    // Removal matches the stored "box:7575" even though the event's host is "Box", leaving only
    // the original entry.
    EXPECT_EQ(settings->readString("/Settings/ManualHubs", ""), "jukebox:7575");
}

}  // namespace
