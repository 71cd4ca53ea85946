/*
 * Binds a handler for wxEVT_THREAD on the test bus for the recorder's lifetime and keeps a clone
 * of each event it accepts. The queries scan those clones by id, and the waits hand their
 * condition to testapp::pumpUntil, so events are still recorded while a test waits.
 */
#include "support/EventRecorder.h"

#include <algorithm>

namespace kxtest {

// An empty id list, which on() reads as every id.
EventRecorder::EventRecorder() : EventRecorder(std::vector<int>()) {}

EventRecorder::EventRecorder(std::vector<int> ids) : ids(std::move(ids)) {
    testapp::bus()->Bind(wxEVT_THREAD, &EventRecorder::on, this);
}

// Unbinding with the same method and object stops the bus from calling a recorder that no longer
// exists.
EventRecorder::~EventRecorder() { testapp::bus()->Unbind(wxEVT_THREAD, &EventRecorder::on, this); }

void EventRecorder::on(wxThreadEvent& event) {
    event.Skip();  // the product's handlers see it too
    if (!ids.empty() && std::find(ids.begin(), ids.end(), event.GetId()) == ids.end()) return;
    // Clone returns a wxEvent*, so the cast gives back the thread event.
    recorded.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
}

std::size_t EventRecorder::count(int id) const {
    return static_cast<std::size_t>(
        std::count_if(recorded.begin(), recorded.end(), [id](const auto& e) { return e->GetId() == id; }));
}

std::vector<wxString> EventRecorder::strings(int id) const {
    std::vector<wxString> out;
    for (const auto& e : recorded)
        if (e->GetId() == id) out.push_back(e->GetString());
    return out;
}

std::vector<std::unique_ptr<wxThreadEvent>> EventRecorder::take() {
    std::vector<std::unique_ptr<wxThreadEvent>> out;
    // The swap leaves the record empty, so later events start a new list.
    out.swap(recorded);
    return out;
}

bool EventRecorder::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return testapp::pumpUntil(done, timeout);
}

bool EventRecorder::waitForCount(int id, std::size_t n, std::chrono::milliseconds timeout) {
    // True as soon as the n-th matching event has been recorded; events already recorded before
    // the call count too.
    return waitUntil([&] { return count(id) >= n; }, timeout);
}

}  // namespace kxtest
