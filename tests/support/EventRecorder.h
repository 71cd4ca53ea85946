// Records what is dispatched on the test bus (testapp::bus()) while it
// exists: every event, or only those with the ids it was made for. Each one
// is kept as a copy, payload included, and then goes on to the other
// handlers. The waits pump the bus until what they wait for was recorded or
// their time-out (stretched by kxtest::timeScale()) passed.
//
// The framework calls the handler bound last first: a handler bound after
// the recorder that does not Skip() the event keeps it from the recorder.
//
//     kxtest::EventRecorder recorder({EVT_CONNECTION_STATE});
//     ASSERT_TRUE(recorder.waitFor<ConnectionEvent>(EVT_CONNECTION_STATE,
//                                                   [](const ConnectionEvent& c) { return c.state == 3; }));
//     bus::post(EVT_ADD_MANUAL_HUB, hub);   // handled on the main thread
//     ASSERT_TRUE(testapp::settle());      // so this is all it did
//     EXPECT_EQ(recorder.count(EVT_LOOKUP_STATE_CHANGE), 1u);
#pragma once

#include <gtest/gtest.h>
#include <wx/event.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "events/EventBus.h"
#include "support/WxTestApp.h"

namespace kxtest {

class EventRecorder {
public:
    static constexpr std::chrono::milliseconds defaultWait{10000};

    // Every event id.
    EventRecorder();
    explicit EventRecorder(std::vector<int> ids);
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    // Oldest first.
    const std::vector<std::unique_ptr<wxThreadEvent>>& events() const { return recorded; }
    std::size_t count(int id) const;
    // The event texts of those with this id.
    std::vector<wxString> strings(int id) const;
    // The payloads of those with this id; one without a T payload fails the test.
    template <class T>
    std::vector<T> payloads(int id) const {
        std::vector<T> out;
        for (const auto& e : recorded) {
            if (e->GetId() != id) continue;
            const wxAny& any = bus::payloadOf(*e);
            if (any.IsNull() || !any.CheckType<T>()) {
                ADD_FAILURE() << "event " << id << " carries no " << T::payloadClassName();
                continue;
            }
            out.push_back(any.As<T>());
        }
        return out;
    }

    // Hands the recorded events over and forgets them.
    std::vector<std::unique_ptr<wxThreadEvent>> take();
    void clear() { recorded.clear(); }

    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = defaultWait);
    // Until at least `n` events with this id were recorded.
    bool waitForCount(int id, std::size_t n, std::chrono::milliseconds timeout = defaultWait);
    // Until an event with this id carries a payload that `match` accepts.
    template <class T>
    bool waitFor(int id, const std::function<bool(const T&)>& match, std::chrono::milliseconds timeout = defaultWait) {
        std::size_t checked = 0;
        return waitUntil(
            [&] {
                for (; checked < recorded.size(); ++checked) {
                    const wxThreadEvent& e = *recorded[checked];
                    if (e.GetId() != id) continue;
                    const wxAny& any = bus::payloadOf(e);
                    if (!any.IsNull() && any.CheckType<T>() && match(any.As<T>())) return true;
                }
                return false;
            },
            timeout);
    }

private:
    void on(wxThreadEvent& event);

    const std::vector<int> ids;  // empty: all
    std::vector<std::unique_ptr<wxThreadEvent>> recorded;
};

}  // namespace kxtest
