/*
 * Base lookup behaviour. Each lookup subscribes to EVT_LOOKUP_STATE_CONTROL and turns the event's
 * action code into start, stop or refresh. reportServer wraps a found server's framing, with its
 * key and key kind, into an offer posted on the bus.
 */
#include "discovery/LookupService.h"

#include "events/CommandPayloads.h"
#include "events/DiscoveryPayloads.h"
#include "events/EventBus.h"
#include "link/Framing.h"

LookupService::LookupService(Settings& settings, wxEvtHandler* bus, const wxString& name, const wxString& description)
    : name(name), settings(settings), bus(bus), description(description) {
    subscription.add(bus, EVT_LOOKUP_STATE_CONTROL, &LookupService::handleLookupStateControl, this);
}

void LookupService::unbindEvents() { subscription.reset(); }

void LookupService::handleLookupStateControl(wxThreadEvent& event) {
    event.Skip();  // every lookup sees every control event
    LookupStateControlEvent control;
    if (!bus::extract(event, control, "handleLookupStateControl")) return;
    // An empty name addresses every lookup; otherwise only the lookup whose name matches acts.
    if (!control.name.empty() && control.name != name) return;
    // Action 0 starts, 1 stops and 2 refreshes; any other code is ignored.
    switch (control.action) {
        case 0: start(); break;
        case 1: stop(); break;
        case 2: refresh(); break;
        default: break;
    }
}

void LookupService::reportServer(std::unique_ptr<Framing> framing, const wxString& key, LookupKeyKind kind) {
    LookupStateChangePayload offer;
    offer.framing = Handover::of(std::move(framing));
    offer.lookupName = name;
    offer.key = key;
    offer.keyKind = kind;
    bus::post(EVT_LOOKUP_STATE_CHANGE, offer);
}
