// Handlers bound through a subscription hear their events until it is reset
// or goes, and not after.
#include <gtest/gtest.h>
#include <wx/event.h>

#include <memory>

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/Subscription.h"
#include "support/WxTestApp.h"

namespace {

struct Listener {
    void onOne(wxThreadEvent& event) {
        event.Skip();
        ++ones;
    }
    void onOther(wxThreadEvent& event) {
        event.Skip();
        ++others;
    }
    int ones = 0;
    int others = 0;
};

// Ids nothing else in the tests listens to.
constexpr int one = EVT_SET_STATUS_TEXT;
constexpr int other = EVT_SHOW;

void postBoth() {
    bus::post(one);
    bus::post(other);
    ASSERT_TRUE(testapp::settle());
}

TEST(Subscription, HandlersHearTheirIdsUntilTheReset) {
    ASSERT_TRUE(testapp::settle());
    Listener listener;
    bus::Subscription subscription;
    EXPECT_TRUE(subscription.empty());
    subscription.add(testapp::bus(), one, &Listener::onOne, &listener);
    subscription.add(testapp::bus(), other, &Listener::onOther, &listener);
    EXPECT_FALSE(subscription.empty());
    postBoth();
    EXPECT_EQ(listener.ones, 1);
    EXPECT_EQ(listener.others, 1);

    subscription.reset();
    EXPECT_TRUE(subscription.empty());
    postBoth();
    EXPECT_EQ(listener.ones, 1);
    EXPECT_EQ(listener.others, 1);
    subscription.reset();  // twice is harmless
}

TEST(Subscription, HandlersGoWithTheSubscription) {
    ASSERT_TRUE(testapp::settle());
    auto listener = std::make_unique<Listener>();
    Listener stays;
    bus::Subscription kept;
    kept.add(testapp::bus(), one, &Listener::onOne, &stays);
    {
        bus::Subscription subscription;
        subscription.add(testapp::bus(), one, &Listener::onOne, listener.get());
        postBoth();
        EXPECT_EQ(listener->ones, 1);
    }
    // Its owner may go now: nothing calls it any more, and the other
    // subscription's handler of the same id still hears it.
    listener.reset();
    postBoth();
    EXPECT_EQ(stays.ones, 2);
}

}  // namespace
