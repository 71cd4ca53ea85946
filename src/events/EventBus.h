// Posting and reading events on the application's bus. Every event is a
// wxThreadEvent of type wxEVT_THREAD queued on the application object; its id
// is an EventId and its payload, when it has one, a copy held in the event's
// wxAny.
#pragma once

#include <wx/app.h>
#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "base/Mutex.h"
#include "base/PeerLog.h"
#include "base/SharedBudget.h"
#include "events/EventIds.h"

namespace bus {

// Reports a failed internal check through the framework's assertion handler
// (installed by main as onAssertFailure). The texts are data, never formats.
void reportAssertion(const char* file, int line, const char* func, const char* cond, const wxString& msg);

// Queues the event on the application object; refused (and reported) when no
// application exists. Takes ownership of `event`.
void queue(wxThreadEvent* event);

namespace detail {
// An event made while its thread worked for a peer (peerlog::Scope) names
// that peer: the main thread's handlers of it work for the peer as well, and
// their records pass its log limit.
class SourcedEvent : public wxThreadEvent {
public:
    explicit SourcedEvent(int id) : wxThreadEvent(wxEVT_THREAD, id), logSource(peerlog::current()) {}
    wxEvent* Clone() const override { return new SourcedEvent(*this); }
    const std::shared_ptr<PeerLog> logSource;
};
}  // namespace detail

// The peer whose work made the event (null: none).
inline std::shared_ptr<PeerLog> logSourceOf(const wxEvent& event) {
    const auto* sourced = dynamic_cast<const detail::SourcedEvent*>(&event);
    return sourced ? sourced->logSource : nullptr;
}

inline void post(int id) { queue(new detail::SourcedEvent(id)); }

inline void postString(int id, const wxString& text) {
    auto* ev = new detail::SourcedEvent(id);
    ev->SetString(text);
    queue(ev);
}

inline void postExtraLong(int id, long value) {
    auto* ev = new detail::SourcedEvent(id);
    ev->SetExtraLong(value);
    queue(ev);
}

// The payload is copied into the event; the caller keeps its own object.
template <class T>
void post(int id, const T& payload) {
    auto* ev = new detail::SourcedEvent(id);
    ev->SetPayload(payload);
    queue(ev);
}

// Bounds how many events one producer has queued on the application object
// that the main thread has not yet handled, and how many bytes they hold, so a
// producer fed from the network cannot outrun the main thread without end.
// The producer takes a share before it posts (waiting while the bound is
// reached); the event gives it back when the framework deletes it, after its
// handlers ran or when it is dropped. An event always gets out when none is,
// however much it weighs.
//
// The bytes may also count in an account of a budget shared with other
// producers: an event then waits for room in the whole, and in what the
// account may hold (`accountCap`), too, until none of this producer's events
// is out (its consumer, the main thread, never waits on the budget, so that
// one always gets out). One producer per budget.
//
// Its events may be dropped: from then on `bus::extract` finds no payload in
// them (without a report), so their handlers ignore them; for a producer
// whose peer is gone, whose events nobody needs.
class EventBudget {
public:
    explicit EventBudget(size_t limit, size_t byteLimit = static_cast<size_t>(-1),
                         std::shared_ptr<SharedBudget::Account> account = nullptr,
                         size_t accountCap = static_cast<size_t>(-1))
        : limit(limit), byteLimit(byteLimit), account(std::move(account)), accountCap(accountCap) {}
    EventBudget(const EventBudget&) = delete;
    EventBudget& operator=(const EventBudget&) = delete;

    // Waits until fewer than `limit` events are out and `bytes` more fit
    // (or the budget is open), then counts one more event of that weight.
    void take(size_t bytes = 0) EXCLUDES(mutex);
    void giveBack(size_t bytes = 0) EXCLUDES(mutex);
    // Lifts the bound for good and wakes a waiting producer: its consumer may
    // not come back (the producer is being stopped).
    void open() EXCLUDES(mutex);
    // The events out and any posted from now on carry nothing.
    void drop() { droppedAll = true; }
    bool dropped() const { return droppedAll.load(std::memory_order_relaxed); }

    struct Stats {
        size_t inFlight = 0;
        size_t peak = 0;
        bool producerWaiting = false;
        size_t bytes = 0;
        size_t peakBytes = 0;
    };
    Stats stats() const EXCLUDES(mutex);

    const size_t limit;
    const size_t byteLimit;

private:
    bool fits(size_t weight) const REQUIRES(mutex);

    const std::shared_ptr<SharedBudget::Account> account;
    const size_t accountCap;
    std::atomic<bool> droppedAll{false};
    // The events out (inFlight, readable without the lock), and whether the
    // producer waits for room in the shared budget.
    std::atomic<size_t> out{0};
    std::atomic<bool> sharedWait{false};

    mutable Mutex mutex;
    CondVar room;
    size_t inFlight GUARDED_BY(mutex) = 0;
    size_t peak GUARDED_BY(mutex) = 0;
    size_t bytes GUARDED_BY(mutex) = 0;
    size_t peakBytes GUARDED_BY(mutex) = 0;
    size_t waiting GUARDED_BY(mutex) = 0;
    bool opened GUARDED_BY(mutex) = false;
};

// As post, counted against `budget` (waiting for room first) with the
// weight `bytes`: what the event holds in memory.
template <class T>
void post(int id, const T& payload, const std::shared_ptr<EventBudget>& budget, size_t bytes);

// What an event that carries a T costs before the texts and data it holds.
template <class T>
constexpr size_t eventCost() {
    return sizeof(wxThreadEvent) + 2 * sizeof(T);  // the event, its payload in the wxAny and the copy taken out
}
// What the characters of texts cost.
inline size_t textBytes(const wxString& text) { return text.length() * sizeof(wxChar); }

// The wxAny of an event (the framework keeps it protected; reached through a
// member pointer of a derived class, which is well-defined).
const wxAny& payloadOf(const wxThreadEvent& ev);

// Whether the event's producer dropped it (see EventBudget::drop).
bool isDropped(const wxThreadEvent& ev);

// Copies the payload out as T. A missing payload or one of another class is
// reported through the assertion reporter and false is returned: the handler
// then ignores the event.
template <class T>
bool extract(const wxThreadEvent& ev, T& out, const char* handler) {
    if (isDropped(ev)) return false;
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
// (Clone) count nothing.
class BudgetedEvent : public SourcedEvent {
public:
    BudgetedEvent(int id, std::shared_ptr<EventBudget> budget, size_t bytes = 0)
        : SourcedEvent(id), budget(std::move(budget)), bytes(bytes) {}
    ~BudgetedEvent() override {
        // What it carries is freed before its count is given back, so the
        // reader that waits for the room never holds both at once.
        m_payload.MakeNull();
        budget->giveBack(bytes);
    }
    wxEvent* Clone() const override { return new SourcedEvent(*this); }
    bool dropped() const { return budget->dropped(); }

private:
    std::shared_ptr<EventBudget> budget;
    const size_t bytes;
};
}  // namespace detail

template <class T>
void post(int id, const T& payload, const std::shared_ptr<EventBudget>& budget, size_t bytes) {
    budget->take(bytes);
    auto* ev = new detail::BudgetedEvent(id, budget, bytes);
    ev->SetPayload(payload);
    queue(ev);
}

}  // namespace bus
