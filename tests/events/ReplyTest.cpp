// The answer to a request posted on the bus: the waiting thread gets the
// handler's answer, and is released when the event goes unanswered.
#include <gtest/gtest.h>
#include <wx/event.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "events/Reply.h"
#include "support/WxTestApp.h"

namespace {

using namespace std::chrono_literals;
using Outcome = Reply<wxString>::Outcome;

// A worker that asks the way the key-password wait does: it posts, lets go of
// its own copy of the request and waits without a deadline.
class Asker {
public:
    Asker()
        : thread([this] {
              {
                  GetPasswordPayload request;
                  request.prompt = "Password:";
                  request.reply = ReplyTo<wxString>(reply);
                  bus::post(EVT_GET_PASSWORD, request);
              }
              outcome = reply->wait();
              reply->consume([this](const wxString& given) { answer = given; });
              finished = true;
          }) {}
    ~Asker() {
        reply->abandon();  // a failed test must not leave the thread waiting
        thread.join();
    }

    // Dispatches events until the worker has its outcome.
    bool waitFinished() {
        return testapp::pumpUntil([this] { return finished.load(); }, 10s);
    }

    const std::shared_ptr<Reply<wxString>> reply = std::make_shared<Reply<wxString>>();
    std::atomic<bool> finished{false};
    Outcome outcome = Outcome::Pending;  // read once finished
    wxString answer;

private:
    std::thread thread;
};

// Answers every password request with `answer`, as often as `times` says.
class Answerer {
public:
    Answerer(const wxString& answer, int times) : answer(answer), times(times) {
        testapp::bus()->Bind(wxEVT_THREAD, &Answerer::onRequest, this, EVT_GET_PASSWORD);
    }
    ~Answerer() { testapp::bus()->Unbind(wxEVT_THREAD, &Answerer::onRequest, this, EVT_GET_PASSWORD); }

    int accepted = 0;  // answers that counted

private:
    void onRequest(wxThreadEvent& event) {
        GetPasswordPayload request;
        if (!bus::extract(event, request, "onRequest")) return;
        for (int i = 0; i < times; ++i) accepted += request.reply.answer(answer + wxString::Format("%d", i)) ? 1 : 0;
    }

    const wxString answer;
    const int times;
};

TEST(Reply, TheWaiterGetsTheFirstAnswerOfTheHandler) {
    ASSERT_TRUE(testapp::settle());
    Answerer answerer("secret", 2);
    Asker asker;
    ASSERT_TRUE(asker.waitFinished());
    EXPECT_EQ(asker.outcome, Outcome::Answered);
    EXPECT_EQ(asker.answer, "secret0");
    EXPECT_EQ(answerer.accepted, 1);
}

// Nobody handles the request (as during shutdown): once the event is gone,
// the waiter goes on.
TEST(Reply, TheWaiterIsReleasedWhenTheEventIsDropped) {
    ASSERT_TRUE(testapp::settle());
    Asker asker;
    ASSERT_TRUE(asker.waitFinished());
    EXPECT_EQ(asker.outcome, Outcome::Abandoned);
    EXPECT_EQ(asker.answer, "");
}

TEST(Reply, TheFirstOfAnswerAndAbandonStands) {
    {
        Reply<wxString> reply;
        EXPECT_TRUE(reply.answer("a"));
        reply.abandon();
        EXPECT_FALSE(reply.answer("b"));
        EXPECT_EQ(reply.wait(), Outcome::Answered);
        reply.consume([](const wxString& given) { EXPECT_EQ(given, "a"); });
    }
    {
        Reply<wxString> reply;
        reply.abandon();
        EXPECT_FALSE(reply.answer("late"));
        EXPECT_EQ(reply.wait(), Outcome::Abandoned);
        reply.consume([](const wxString& given) { EXPECT_EQ(given, ""); });
    }
    // The default right answers nobody.
    EXPECT_FALSE(ReplyTo<wxString>());
    EXPECT_FALSE(ReplyTo<wxString>().answer("x"));
}

TEST(Reply, ABoundedWaitEndsPendingAtItsDeadline) {
    const auto reply = std::make_shared<Reply<wxString>>();
    const ReplyTo<wxString> right(reply);
    EXPECT_EQ(reply->waitUntil(std::chrono::steady_clock::now() + 10ms), Outcome::Pending);
    EXPECT_TRUE(right.answer("now"));
    EXPECT_EQ(reply->waitUntil(std::chrono::steady_clock::now() + 10ms), Outcome::Answered);
}

}  // namespace
