// The records of devices in use, step by step on the test bus: which server
// answers are taken, which lends go back, and what the driver is told.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "state/UseRecords.h"
#include "support/EventRecorder.h"
#include "support/UseLinkRecorder.h"
#include "support/WxTestApp.h"

namespace {

constexpr uint16_t conn = 1;
constexpr uint32_t device = 5;

// ask: a use nobody waits for (a rule's); wait: a local command's use, with
// its own wait; giveUp: the oldest wait still waiting gives up.
enum class Step {
    ask,
    wait,
    stop,
    stopWait,  // a local command's release, with its own wait
    giveUp,
    lend,
    queued,
    refused,
    password,
    unbind,
    unbindRefused,
    attached,
    attachFailed,
    gone,
    announced,
    heldHere,     // announced in use by this client
    heldByOther,  // announced in use by another client
    close
};

struct Outcome {
    size_t attaches = 0;                     // bind answers handed to the driver
    size_t detaches = 0;                     // detach orders for the driver
    size_t givenBack = 0;                    // releases the records asked for themselves
    size_t queued = 0;                       // queued uses announced
    size_t unbindAcks = 0;                   // releases the application hears of
    std::optional<UseRecords::Stage> stage;  // unset: no record left
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    Outcome expected;
};

class UseRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());
        records.bindHandlers(testapp::bus(), true);
        records.setLink(&link);
        ConnectionEvent live;
        live.connectionId = conn;
        live.state = 3;
        bus::post(EVT_CONNECTION_STATE, live);
        ASSERT_TRUE(testapp::settle());
    }
    void TearDown() override { records.bindHandlers(testapp::bus(), false); }

    static DeviceAnswerEvent answer(int32_t status) {
        DeviceAnswerEvent a;
        a.address = device;
        a.connectionId = conn;
        a.status = status;
        a.bind = bindResultOf(status);
        a.unbind = unbindResultOf(status);
        return a;
    }

    void run(Step step) {
        switch (step) {
            case Step::ask: records.use(conn, device); break;
            case Step::wait:
                waits.push_back(std::make_shared<Reply<UseOutcome>>());
                records.use(conn, device, ReplyTo<UseOutcome>(waits.back()));
                break;
            case Step::stop: records.stop(conn, device); break;
            case Step::stopWait:
                waits.push_back(std::make_shared<Reply<UseOutcome>>());
                records.stop(conn, device, ReplyTo<UseOutcome>(waits.back()));
                break;
            case Step::giveUp:
                // As the command server does once its time is up.
                for (const auto& w : waits) {
                    if (!w->pending()) continue;
                    w->abandon();
                    break;
                }
                bus::post(EVT_USE_GIVEN_UP, qualifiedAddress(device, conn));
                break;
            case Step::close: reconnect(); break;
            case Step::lend: bus::post(EVT_BIND_ANSWER, answer(1)); break;
            case Step::queued: bus::post(EVT_BIND_ANSWER, answer(-6)); break;
            case Step::refused: bus::post(EVT_BIND_ANSWER, answer(-9)); break;
            case Step::password: bus::post(EVT_BIND_ANSWER, answer(-7)); break;
            case Step::unbind: bus::post(EVT_UNBIND_ANSWER, answer(0)); break;
            case Step::unbindRefused: bus::post(EVT_UNBIND_ANSWER, answer(-1)); break;
            case Step::attached:
            case Step::attachFailed:
                bus::post(EVT_DEVICE_ATTACH_RESULT,
                          addressString(device, conn, step == Step::attached ? wxString() : wxString("no port")));
                break;
            case Step::gone:
            case Step::announced:
            case Step::heldHere:
            case Step::heldByOther: {
                DeviceEvent d;
                d.address = device;
                d.connectionId = conn;
                d.state = step == Step::gone ? 0 : step == Step::announced ? 1 : 3;
                d.connectionUuid = {1};
                d.boundConnectionUuid = {static_cast<uint8_t>(step == Step::heldByOther ? 2 : step == Step::heldHere)};
                bus::post(EVT_DEVICE_EVENT, d);
                break;
            }
        }
        ASSERT_TRUE(testapp::settle());
    }

    void reconnect() {
        ConnectionEvent closed;
        closed.connectionId = conn;
        closed.state = CONNECTION_STATE_CLOSED;
        bus::post(EVT_CONNECTION_STATE, closed);
        ConnectionEvent live;
        live.connectionId = conn;
        live.state = 3;
        bus::post(EVT_CONNECTION_STATE, live);
        ASSERT_TRUE(testapp::settle());
    }

    kxtest::EventRecorder recorder{{EVT_BIND_QUEUED, EVT_UNBIND_ACK}};
    kxtest::UseLinkRecorder link;
    std::vector<std::shared_ptr<Reply<UseOutcome>>> waits;
    UseRecords records;
};

TEST_F(UseRecordsTest, StagesFollowTheRequestsAndAnswers) {
    using S = Step;
    using Stage = UseRecords::Stage;
    const Case cases[] = {
        {"asked, lent, attached", {S::ask, S::lend, S::attached}, {1, 0, 0, 0, 0, Stage::attached}},
        {"lend after STOP USING goes back", {S::ask, S::stop, S::lend}, {0, 0, 1, 0, 0, Stage::released}},
        {"lend after the use was given up goes back", {S::wait, S::giveUp, S::lend}, {0, 0, 1, 0, 0, std::nullopt}},
        {"given up once lent changes nothing", {S::wait, S::lend, S::giveUp}, {1, 0, 0, 0, 0, Stage::lent}},
        {"gone while attached is detached; its unbind answer is quiet",
         {S::ask, S::lend, S::attached, S::gone, S::unbind},
         {1, 1, 0, 0, 0, std::nullopt}},
        {"gone, then announced anew: a device of its own",
         {S::ask, S::lend, S::gone, S::announced},
         {1, 1, 0, 0, 0, std::nullopt}},
        {"announced another client's while attached is detached; its unbind answer still counts",
         {S::ask, S::lend, S::attached, S::heldByOther, S::unbind},
         {1, 1, 0, 0, 1, std::nullopt}},
        {"announced another client's while lent is detached",
         {S::ask, S::lend, S::heldByOther, S::attached},
         {1, 1, 0, 0, 0, Stage::released}},
        {"announced another client's while only asked: nothing to detach",
         {S::ask, S::heldByOther},
         {0, 0, 0, 0, 0, Stage::asked}},
        {"released and announced free: detached, waits for its unbind answer",
         {S::ask, S::lend, S::attached, S::stop, S::announced},
         {1, 1, 0, 0, 0, Stage::released}},
        {"announced free while attached is detached",
         {S::ask, S::lend, S::attached, S::announced, S::unbind},
         {1, 1, 0, 0, 1, std::nullopt}},
        {"announced as this client's stays attached",
         {S::ask, S::lend, S::attached, S::heldHere},
         {1, 0, 0, 0, 0, Stage::attached}},
        {"queued once however often", {S::ask, S::queued, S::queued, S::queued, S::lend}, {1, 0, 0, 1, 0, Stage::lent}},
        {"failed attach waits for its release",
         {S::ask, S::lend, S::attachFailed, S::unbind},
         {1, 0, 0, 0, 1, std::nullopt}},
        {"taken back by the server is detached",
         {S::ask, S::lend, S::attached, S::unbind},
         {1, 1, 0, 0, 1, std::nullopt}},
        {"refused, then lent unasked: given back", {S::ask, S::refused, S::lend}, {0, 0, 1, 0, 0, std::nullopt}},
        {"unasked lends go back once per announcement",
         {S::lend, S::unbind, S::lend, S::lend, S::announced, S::lend},
         {0, 0, 2, 0, 0, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        link.calls.clear();
        for (Step step : c.steps) run(step);
        using K = kxtest::UseLinkRecorder::Kind;
        EXPECT_EQ(link.count(K::attach), c.expected.attaches);
        EXPECT_EQ(link.count(K::detach), c.expected.detaches);
        // The case's own STOP USING steps are recorded too.
        size_t stops = 0;
        for (Step step : c.steps) stops += step == S::stop;
        EXPECT_EQ(link.count(K::stop), c.expected.givenBack + stops);
        EXPECT_EQ(recorder.count(EVT_BIND_QUEUED), c.expected.queued);
        EXPECT_EQ(recorder.count(EVT_UNBIND_ACK), c.expected.unbindAcks);
        const UseRecords::Record* record = records.find(conn, device);
        EXPECT_EQ(record ? std::optional<Stage>(record->stage) : std::nullopt, c.expected.stage);
        // A closed connection takes its records along.
        reconnect();
        EXPECT_EQ(records.recordCount(), 0u);
    }
}

// What a local command waiting for the device's use is told: the attach's
// outcome or the server's refusal. A password answer or a queued use goes
// on waiting; a use given up, or its connection closing, abandons the wait.
TEST_F(UseRecordsTest, WaitingCommandIsToldHowTheUseEnded) {
    using S = Step;
    using K = UseOutcome::Kind;
    using R = Reply<UseOutcome>::Outcome;
    const struct {
        const char* name;
        std::vector<Step> steps;
        R outcome;
        UseOutcome told;  // when answered
    } cases[] = {
        {"attached", {S::wait, S::lend, S::attached}, R::Answered, {K::attached, BindResult::lent, ""}},
        {"attach failed", {S::wait, S::lend, S::attachFailed}, R::Answered, {K::failed, BindResult::error, "no port"}},
        {"refused", {S::wait, S::refused}, R::Answered, {K::refused, BindResult::alreadyInUse, ""}},
        {"password asked, then lent with it",
         {S::wait, S::password, S::ask, S::lend, S::attached},
         R::Answered,
         {K::attached, BindResult::lent, ""}},
        {"password asked", {S::wait, S::password}, R::Pending, {}},
        {"queued", {S::wait, S::queued}, R::Pending, {}},
        {"given up", {S::wait, S::giveUp}, R::Abandoned, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        for (Step step : c.steps) run(step);
        ASSERT_FALSE(waits.empty());
        const auto reply = waits.front();
        ASSERT_EQ(reply->waitUntil(std::chrono::steady_clock::now()), c.outcome);
        if (c.outcome == R::Answered) {
            reply->consume([&](const UseOutcome& told) {
                EXPECT_EQ(told.kind, c.told.kind);
                EXPECT_EQ(told.reason, c.told.reason);
                EXPECT_EQ(told.text, c.told.text);
            });
        }
        reconnect();
        EXPECT_NE(reply->waitUntil(std::chrono::steady_clock::now()), R::Pending);
    }
}

// Several uses of one device at once, each with its own end: a wait given
// up ends only itself; a rule's use or a use the server queued goes on
// without waits; and what ends a use before the lend (a release, the
// device gone, the connection closed, a connection that takes no request)
// answers the waits at once, with why.
TEST_F(UseRecordsTest, EachWaitEndsOnItsOwnAndAtOnce) {
    using S = Step;
    using K = UseOutcome::Kind;
    using R = Reply<UseOutcome>::Outcome;
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool refused;        // the connection takes no request
        R outcome;           // of the last wait
        const char* failed;  // its text when it failed; empty: attached
        size_t attaches;     // lends handed to the driver
        size_t givenBack;    // releases the records asked for themselves
    } cases[] = {
        {"the second wait outlives the first's give-up",
         {S::wait, S::wait, S::giveUp, S::lend, S::attached},
         false,
         R::Answered,
         "",
         1,
         0},
        {"a rule's use outlives a command's give-up",
         {S::ask, S::wait, S::giveUp, S::lend},
         false,
         R::Abandoned,
         "",
         1,
         0},
        {"a queued use outlives its command", {S::wait, S::queued, S::giveUp, S::lend}, false, R::Abandoned, "", 1, 0},
        {"stopped before the lend", {S::wait, S::stop}, false, R::Answered, "the use was stopped", 0, 0},
        {"gone before the lend", {S::wait, S::gone}, false, R::Answered, "the device is gone", 0, 0},
        {"closed before the lend", {S::wait, S::close}, false, R::Answered, "the connection closed", 0, 0},
        {"the connection takes no request",
         {S::wait},
         true,
         R::Answered,
         "connection 1 cannot take a request for device 5 now",
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        link.calls.clear();
        link.refuse = c.refused;
        for (Step step : c.steps) run(step);
        link.refuse = false;
        ASSERT_FALSE(waits.empty());
        // Answered by now: nothing waited for a time-out.
        EXPECT_EQ(waits.back()->waitUntil(std::chrono::steady_clock::now()), c.outcome);
        if (c.outcome == R::Answered) {
            waits.back()->consume([&](const UseOutcome& told) {
                EXPECT_EQ(told.kind, *c.failed ? K::failed : K::attached);
                EXPECT_EQ(told.text, c.failed);
            });
        }
        using L = kxtest::UseLinkRecorder::Kind;
        EXPECT_EQ(link.count(L::attach), c.attaches);
        size_t stops = 0;
        for (Step step : c.steps) stops += step == S::stop;
        EXPECT_EQ(link.count(L::stop), c.givenBack + stops);
        reconnect();
    }
}

// A use of a device this client holds asks the server nothing: attached,
// it is answered at once; lent, with the attach's outcome. The server would
// refuse the repeat, or not answer it.
TEST_F(UseRecordsTest, AUseOfAHeldDeviceAsksTheServerNothing) {
    using S = Step;
    using R = Reply<UseOutcome>::Outcome;
    const struct {
        const char* name;
        std::vector<Step> steps;
        R outcome;
    } cases[] = {
        {"attached: answered at once", {S::ask, S::lend, S::attached, S::wait}, R::Answered},
        {"lent: waits for the attach", {S::ask, S::lend, S::wait}, R::Pending},
        {"lent, then attached", {S::ask, S::lend, S::wait, S::attached}, R::Answered},
        {"waits of their own, all answered", {S::ask, S::lend, S::wait, S::wait, S::attached, S::wait}, R::Answered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        link.calls.clear();
        for (Step step : c.steps) run(step);
        using L = kxtest::UseLinkRecorder::Kind;
        EXPECT_EQ(link.count(L::use), 1u);
        EXPECT_EQ(link.count(L::attach), 1u);
        for (const auto& w : waits) {
            EXPECT_EQ(w->waitUntil(std::chrono::steady_clock::now()), c.outcome);
            if (c.outcome == R::Answered)
                w->consume([](const UseOutcome& told) { EXPECT_EQ(told.kind, UseOutcome::Kind::attached); });
        }
        reconnect();
    }
}

// What a local command waiting for a release is told: released once the
// server's answer lets the device go or it is announced free or gone; the
// server's refusal with its status; at once, why, when nothing went or the
// connection closed. An announcement of the device still in use ends
// nothing.
TEST_F(UseRecordsTest, ReleaseWaitIsToldHowTheReleaseEnded) {
    using S = Step;
    using K = UseOutcome::Kind;
    using R = Reply<UseOutcome>::Outcome;
    const std::vector<Step> held = {S::ask, S::lend, S::attached};
    const struct {
        const char* name;
        std::vector<Step> after;  // the held device's release and what follows
        bool refused;             // the connection takes no request
        R outcome;
        K kind;
        const char* text;
    } cases[] = {
        {"released", {S::stopWait, S::unbind}, false, R::Answered, K::released, ""},
        {"refused by the server",
         {S::stopWait, S::unbindRefused},
         false,
         R::Answered,
         K::failed,
         "There was an error unsharing this device (status -1)"},
        {"announced free", {S::stopWait, S::announced}, false, R::Answered, K::released, ""},
        {"announced gone", {S::stopWait, S::gone}, false, R::Answered, K::released, ""},
        {"still in use", {S::stopWait, S::heldHere}, false, R::Pending, K::failed, ""},
        {"closed", {S::stopWait, S::close}, false, R::Answered, K::failed, "the connection closed"},
        {"the connection takes no request",
         {S::stopWait},
         true,
         R::Answered,
         K::failed,
         "connection 1 cannot take a request for device 5 now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        for (Step step : held) run(step);
        waits.clear();
        link.refuse = c.refused;
        for (Step step : c.after) run(step);
        link.refuse = false;
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits.back()->waitUntil(std::chrono::steady_clock::now()), c.outcome);
        if (c.outcome == R::Answered) {
            waits.back()->consume([&](const UseOutcome& told) {
                EXPECT_EQ(told.kind, c.kind);
                EXPECT_EQ(told.text, c.text);
            });
        }
        reconnect();
    }
}

// A lend that no attach could be ordered for (no driver yet) goes back
// at once, and the use waiting for it is told why.
TEST_F(UseRecordsTest, ALendNothingCanAttachGoesBack) {
    link.orderNoAttach = true;
    run(Step::wait);
    run(Step::lend);
    link.orderNoAttach = false;
    ASSERT_EQ(waits.size(), 1u);
    ASSERT_EQ(waits[0]->waitUntil(std::chrono::steady_clock::now()), Reply<UseOutcome>::Outcome::Answered);
    waits[0]->consume([](const UseOutcome& told) {
        EXPECT_EQ(told.kind, UseOutcome::Kind::failed);
        EXPECT_EQ(told.text, "no attach could be ordered");
    });
    EXPECT_EQ(link.of(kxtest::UseLinkRecorder::Kind::stop),
              (std::vector<std::pair<uint16_t, uint32_t>>{{conn, device}}));
    const UseRecords::Record* record = records.find(conn, device);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->stage, UseRecords::Stage::released);
}

}  // namespace
