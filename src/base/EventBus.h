// Posting and reading events on the application's bus. Every event is a
// wxThreadEvent of type wxEVT_THREAD queued on the application object; its id
// is an EventId and its payload, when it has one, a copy held in the event's
// wxAny.
#pragma once

#include <wx/app.h>
#include <wx/event.h>
#include <wx/string.h>

#include "base/EventIds.h"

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

}  // namespace bus
