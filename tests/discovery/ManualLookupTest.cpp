// The manual server list: its entry rules, and what it reports.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/EventBus.h"
#include "app/LocalApplication.h"
#include "discovery/ManualLookupService.h"
#include "link/Transport.h"
#include "support/TempApp.h"
#include "support/WxTestApp.h"

using namespace std::chrono_literals;

namespace {

// Each case checks listContains and listWithout together, so both must agree on what counts as a
// match. A match is a whole comma-separated entry, not a substring: "box:7575" is not in
// "jukebox:7575", and "host:75" is not in "host:7575". The host is matched without regard to case
// ("Box:7575" matches "box:7575"). Every duplicate is removed, so "b:1,b:1" becomes "".
TEST(ManualList, EditsWorkOnWholeEntries) {
    struct Case {
        const char* list;
        const char* entry;
        bool contained;
        const char* without;
    };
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
        // The out flag is set exactly when listWithout dropped something, so it stays false for
        // the empty list and for each list without a match.
        EXPECT_EQ(removed, c.contained);
    }
}

// The port must equal a whole entry of the comma-separated list: "x7574" does not match 7574, and
// an empty list matches no port.
TEST(ManualList, SslPorts) {
    EXPECT_TRUE(ManualLookupService::isSslPort(7574, "7574"));
    EXPECT_TRUE(ManualLookupService::isSslPort(443, "7574,443"));
    EXPECT_FALSE(ManualLookupService::isSslPort(44, "7574,443"));
    EXPECT_FALSE(ManualLookupService::isSslPort(7575, ""));
    EXPECT_FALSE(ManualLookupService::isSslPort(7574, "x7574"));
}

// Collects what the lookup offers, and frees the offered transports.
struct OfferRecorder {
    // Copies the fields out of the transport when the event arrives, so later checks do not depend
    // on the transport object.
    struct Offer {
        wxString key, host;
        int port;
        bool ssl;
    };
    std::vector<Offer> offers;
    wxEvtHandler* bus = testapp::bus();
    // Binding in the constructor and unbinding in the destructor tie the handler to the recorder's
    // lifetime.
    OfferRecorder() { bus->Bind(wxEVT_THREAD, &OfferRecorder::onOffer, this, EVT_LOOKUP_STATE_CHANGE); }
    ~OfferRecorder() { bus->Unbind(wxEVT_THREAD, &OfferRecorder::onOffer, this, EVT_LOOKUP_STATE_CHANGE); }
    void onOffer(wxThreadEvent& e) {
        LookupStateChangePayload offer;
        // Events that fail to extract, or that carry a null or empty transport, are not recorded
        // as offers.
        if (!bus::extract(e, offer, "test") || !offer.transport || !*offer.transport) return;
        const Transport& t = **offer.transport;
        offers.push_back({offer.key, t.host, t.port, t.useSSL});
    }
};

class ManualLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        testapp::pumpFor(10ms);
        temp.emplace(testapp::bus(), "kxmanual");
        app = &temp->app();
    }
    void TearDown() override {
        // The lookup holds a reference to *app, which temp owns, so it must be destroyed first.
        lookup.reset();
        temp.reset();
    }
    std::optional<kxtest::TempApp<>> temp;
    LocalApplication* app = nullptr;  // the one temp owns
    std::unique_ptr<ManualLookupService> lookup;
    // As a member, the recorder is constructed and bound before SetUp runs.
    OfferRecorder recorder;
};

TEST_F(ManualLookupTest, ReportsListedServersAboutASecondAfterStart) {
    const std::string tetherly = std::string(20, 'a') + "-";
    app->configWriteString("/Settings/ManualHubs",
                           "10.0.0.5:7575,10.0.0.6,[fe80::1]:7574,fe80::1:7575," + tetherly + ",h:x,Box:443");
    app->configWriteString("/General/SSLPort", "7574,443");
    lookup = std::make_unique<ManualLookupService>(*app, testapp::bus());
    testapp::pumpFor(500ms);
    EXPECT_TRUE(recorder.offers.empty());
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.offers.size() >= 4; }, 3s));
    // The extra 100 ms shows that no fifth offer arrives late.
    testapp::pumpFor(100ms);
    ASSERT_EQ(recorder.offers.size(), 4u);
    EXPECT_EQ(recorder.offers[0].host, "10.0.0.5");
    EXPECT_EQ(recorder.offers[0].port, 7575);
    EXPECT_EQ(recorder.offers[0].key, "10.0.0.5:7575");
    EXPECT_FALSE(recorder.offers[0].ssl);
    EXPECT_EQ(recorder.offers[1].host, "[fe80::1]");
    EXPECT_TRUE(recorder.offers[1].ssl);
    // "fe80::1:7575" is split at its last colon, which leaves the host "fe80::1" without brackets.
    EXPECT_EQ(recorder.offers[2].host, "fe80::1");
    EXPECT_EQ(recorder.offers[3].host, "Box");
    EXPECT_TRUE(recorder.offers[3].ssl);

    // Every refresh reports them again.
    LookupStateControlEvent refresh;
    refresh.action = 2;
    bus::post(EVT_LOOKUP_STATE_CONTROL, refresh);
    // The refresh reports the same four servers again, which brings the total to eight.
    ASSERT_TRUE(testapp::pumpUntil([&] { return recorder.offers.size() >= 8; }, 2s));
}

TEST_F(ManualLookupTest, AddAndRemoveEditTheList) {
    app->configWriteString("/Settings/ManualHubs", "jukebox:7575");
    lookup = std::make_unique<ManualLookupService>(*app, testapp::bus());
    HostPortPayload hub;
    hub.host = "Box";
    hub.port = 7575;
    bus::post(EVT_ADD_MANUAL_HUB, hub);
    ASSERT_TRUE(testapp::pumpUntil([&] { return !recorder.offers.empty(); }, 2s));
    // The new entry is appended after the existing one in lower case, while the offer keeps the
    // host as given.
    EXPECT_EQ(app->configReadString("/Settings/ManualHubs", ""), "jukebox:7575,box:7575");
    EXPECT_EQ(recorder.offers[0].host, "Box");  // the host as given
    EXPECT_EQ(recorder.offers[0].key, "box:7575");

    // The same entry again changes nothing and reports nothing.
    bus::post(EVT_ADD_MANUAL_HUB, hub);
    testapp::pumpFor(100ms);
    EXPECT_EQ(recorder.offers.size(), 1u);

    bus::post(EVT_REMOVE_MANUAL_HUB, hub);
    testapp::pumpFor(100ms);
    // Removal finds "box:7575" from the host "Box" because the match ignores case, and it leaves
    // the other entry in place.
    EXPECT_EQ(app->configReadString("/Settings/ManualHubs", ""), "jukebox:7575");
}

}  // namespace
