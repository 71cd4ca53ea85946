/*
 * Implements the bus helpers from EventBus.h: reading an event's protected payload, routing failed
 * checks to the assertion handler, queuing on the application object, and the EventBudget counts.
 * A producer calls take before posting and waits under the mutex until fits allows it; the event's
 * destructor later calls giveBack, which wakes that producer; open lifts the bound.
 */
#include "events/EventBus.h"

#include <wx/debug.h>

namespace bus {

namespace {
struct PayloadAccess : wxThreadEvent {
    // Naming m_payload through this derived class gives a member pointer that works on any
    // wxThreadEvent.
    static const wxAny& of(const wxThreadEvent& ev) { return ev.*(&PayloadAccess::m_payload); }
};
}  // namespace

const wxAny& payloadOf(const wxThreadEvent& ev) { return PayloadAccess::of(ev); }

void reportAssertion(const char* file, int line, const char* func, const char* cond, const wxString& msg) {
    wxTheAssertHandler ? wxTheAssertHandler(file, line, func, cond, msg) : (void)0;
}

bool EventBudget::fits(size_t weight) const {
    // Checking bytes against byteLimit minus weight, after weight <= byteLimit, cannot overflow:
    // with byteLimit 100, bytes 70 and weight 40, 70 <= 60 fails and the producer waits.
    return opened || inFlight == 0 || (inFlight < limit && weight <= byteLimit && bytes <= byteLimit - weight);
}

void EventBudget::take(size_t weight) {
    {
        MutexLock lock(mutex);
        ++waiting;
        while (!fits(weight)) room.wait(mutex);
        --waiting;
    }
    // One producer takes: the room seen above is still there. The shared
    // wait ends too once none of its events is out.
    if (account) {
        // The shared account is waited on outside the mutex, so giveBack can still run meanwhile.
        sharedWait = true;
        account->take(weight, &out, accountCap);
        sharedWait = false;
    }
    MutexLock lock(mutex);
    if (++inFlight > peak) peak = inFlight;
    out = inFlight;
    bytes += weight;
    if (bytes > peakBytes) peakBytes = bytes;
}

void EventBudget::giveBack(size_t weight) {
    bool wake;
    {
        MutexLock lock(mutex);
        out = --inFlight;
        bytes -= weight;
        wake = waiting != 0;
    }
    if (wake) room.notifyAll();
    if (account) account->giveBack(weight);
}

bool isDropped(const wxThreadEvent& ev) {
    const auto* budgeted = dynamic_cast<const detail::BudgetedEvent*>(&ev);
    return budgeted && budgeted->dropped();
}

void EventBudget::open() {
    {
        MutexLock lock(mutex);
        opened = true;
    }
    room.notifyAll();
    if (account) account->open();
}

EventBudget::Stats EventBudget::stats() const {
    MutexLock lock(mutex);
    return Stats{inFlight, peak, waiting != 0 || sharedWait.load(), bytes, peakBytes};
}

void queue(wxThreadEvent* event) {
    wxEvtHandler* target = wxTheApp;
    if (!target) {
        reportAssertion(__FILE__, __LINE__, __func__, "target", "need an object to queue event for");
        // Deleting a BudgetedEvent here still gives its share back.
        delete event;
        return;
    }
    wxQueueEvent(target, event);
}

}  // namespace bus
