// Base of the payload classes that also travel as one XML element (the local
// command "EVT" builds events from that text).
#pragma once

#include <wx/object.h>
#include <wx/string.h>

class SerializablePayload : public wxObject {
public:
    ~SerializablePayload() override = default;

    // One element named after the class: "eventId" first, then one attribute
    // per field in declaration order.
    virtual wxString toXml(int eventId) const = 0;

    // Reads the fields by attribute name from the root element, whatever its
    // name. False (and nothing changed) when the text is not XML.
    virtual bool fromXml(const wxString& xml) = 0;
};
