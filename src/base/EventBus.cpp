/*
 * Implements the bus's shared helpers: reading an event's payload, reporting a failed check and
 * queueing an event on the application object. It also implements EventBudget's count of events
 * not yet handled, kept under one lock with a condition variable that a producer waits on while
 * the count is at the limit.
 */
#include "base/EventBus.h"

#include <wx/debug.h>

namespace bus {

namespace {
struct PayloadAccess : wxThreadEvent {
    // A member pointer named through the derived class reaches the protected payload of any
    // wxThreadEvent.
    static const wxAny& of(const wxThreadEvent& ev) { return ev.*(&PayloadAccess::m_payload); }
};
}  // namespace

const wxAny& payloadOf(const wxThreadEvent& ev) { return PayloadAccess::of(ev); }

void reportAssertion(const char* file, int line, const char* func, const char* cond, const wxString& msg) {
    wxTheAssertHandler ? wxTheAssertHandler(file, line, func, cond, msg) : (void)0;
}

void EventBudget::take() {
    MutexLock lock(mutex);
    ++waiting;
    while (!opened && inFlight >= limit) room.wait(mutex);
    --waiting;
    if (++inFlight > peak) peak = inFlight;
}

void EventBudget::giveBack() {
    bool wake;
    {
        MutexLock lock(mutex);
        --inFlight;
        // Notifying only when a producer is waiting saves a wake-up for every event that is
        // handled.
        wake = waiting != 0;
    }
    if (wake) room.notifyAll();
}

void EventBudget::open() {
    {
        MutexLock lock(mutex);
        opened = true;
    }
    room.notifyAll();
}

EventBudget::Stats EventBudget::stats() const {
    MutexLock lock(mutex);
    return Stats{inFlight, peak, waiting != 0};
}

void queue(wxThreadEvent* event) {
    wxEvtHandler* target = wxTheApp;
    if (!target) {
        reportAssertion(__FILE__, __LINE__, __func__, "target", "need an object to queue event for");
        delete event;
        return;
    }
    wxQueueEvent(target, event);
}

}  // namespace bus
