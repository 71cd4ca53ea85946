// Posting and reading events on the application's bus. Every event is a
// wxThreadEvent of type wxEVT_THREAD queued on the application object; its id
// is an EventId and its payload, when it has one, a copy held in the event's
// wxAny.
#pragma once

#include <wx/app.h>
#include <wx/event.h>
#include <wx/string.h>

#include <cstddef>
#include <memory>

#include "base/EventIds.h"
#include "base/Mutex.h"

namespace bus {

// Reports a failed internal check through the framework's assertion handler
// (installed by main as onAssertFailure). The texts are data, never formats.
void reportAssertion(const char* file, int line, const char* func, const char* cond, const wxString& msg);

// Queues the event on the application object; refused (and reported) when no
// application exists. Takes ownership of `event`.
void queue(wxThreadEvent* event);

inline void post(int id) { queue(new wxThreadEvent(wxEVT_THREAD, id)); }

inline void postString(int id, const wxString& text) {
    auto* ev = new wxThreadEvent(wxEVT_THREAD, id);
    ev->SetString(text);
    queue(ev);
}

inline void postExtraLong(int id, long value) {
    auto* ev = new wxThreadEvent(wxEVT_THREAD, id);
    ev->SetExtraLong(value);
    queue(ev);
}

// The payload is copied into the event; the caller keeps its own object.
template <class T>
void post(int id, const T& payload) {
    auto* ev = new wxThreadEvent(wxEVT_THREAD, id);
    ev->SetPayload(payload);
    queue(ev);
}

// Bounds how many events one producer has queued on the application object
// that the main thread has not yet handled, so a producer fed from the network
// cannot outrun the main thread without end. The producer takes a share before
// it posts (waiting while the bound is reached); the event gives it back when
// the framework deletes it, after its handlers ran or when it is dropped.
class EventBudget {
public:
    explicit EventBudget(size_t limit) : limit(limit) {}
    EventBudget(const EventBudget&) = delete;
    EventBudget& operator=(const EventBudget&) = delete;

    // Waits until fewer than `limit` events are out (or the budget is open),
    // then counts one more.
    void take() EXCLUDES(mutex);
    void giveBack() EXCLUDES(mutex);
    // Lifts the bound for good and wakes a waiting producer: its consumer may
    // not come back (the producer is being stopped).
    void open() EXCLUDES(mutex);

    struct Stats {
        size_t inFlight = 0;
        size_t peak = 0;
        bool producerWaiting = false;
    };
    Stats stats() const EXCLUDES(mutex);

    const size_t limit;

private:
    mutable Mutex mutex;
    CondVar room;
    size_t inFlight GUARDED_BY(mutex) = 0;
    size_t peak GUARDED_BY(mutex) = 0;
    size_t waiting GUARDED_BY(mutex) = 0;
    bool opened GUARDED_BY(mutex) = false;
};

// As post, counted against `budget` (waiting for room first).
template <class T>
void post(int id, const T& payload, const std::shared_ptr<EventBudget>& budget);

// The wxAny of an event (the framework keeps it protected; reached through a
// member pointer of a derived class, which is well-defined).
const wxAny& payloadOf(const wxThreadEvent& ev);

// Copies the payload out as T. A missing payload or one of another class is
// reported through the assertion reporter and false is returned: the handler
// then ignores the event.
template <class T>
bool extract(const wxThreadEvent& ev, T& out, const char* handler) {
    const wxAny& any = payloadOf(ev);
    if (any.IsNull() || !any.CheckType<T>()) {
        reportAssertion(__FILE__, __LINE__, handler, "payload class",
                        wxString::Format("event %d carries no %s", ev.GetId(), T::payloadClassName()));
        return false;
    }
    out = any.As<T>();
    return true;
}

namespace detail {
// Gives its share back to the budget when the framework deletes it. Copies
// (Clone) are plain events and count nothing.
class BudgetedEvent : public wxThreadEvent {
public:
    BudgetedEvent(int id, std::shared_ptr<EventBudget> budget)
        : wxThreadEvent(wxEVT_THREAD, id), budget(std::move(budget)) {}
    ~BudgetedEvent() override { budget->giveBack(); }
    wxEvent* Clone() const override { return new wxThreadEvent(*this); }

private:
    std::shared_ptr<EventBudget> budget;
};
}  // namespace detail

template <class T>
void post(int id, const T& payload, const std::shared_ptr<EventBudget>& budget) {
    budget->take();
    auto* ev = new detail::BudgetedEvent(id, budget);
    ev->SetPayload(payload);
    queue(ev);
}

}  // namespace bus
