/*
 * Keeps the manually entered servers as a comma-separated host:port list in the manualHubs setting
 * and reports each one as a found server. A short-lived thread posts EVT_RERUN_MANUAL_LOOKUP a
 * second after construction, and that event calls start. Add and remove events edit the list, and
 * an add also reports the new server at once. A server counts as TLS when its port is in the
 * sslPort list.
 */
#include "discovery/ManualLookupService.h"
#include "base/SettingKeys.h"

#include <wx/log.h>
#include <wx/tokenzr.h>

#include <cerrno>
#include <cstring>

#include "base/ServerAddress.h"
#include "base/Settings.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "link/TcpStream.h"

ManualLookupService::ManualLookupService(Settings& settings, wxEvtHandler* bus)
    : LookupService(settings, bus, "Manual", "Manually specify servers") {
    subscription.add(bus, EVT_ADD_MANUAL_HUB, &ManualLookupService::handleAddHub, this);
    subscription.add(bus, EVT_RERUN_MANUAL_LOOKUP, &ManualLookupService::handleRunLookup, this);
    subscription.add(bus, EVT_REMOVE_MANUAL_HUB, &ManualLookupService::handleRemoveHub, this);
    // When the sleep ends because a stop was requested, sleepFor returns false and nothing is
    // posted, so unbinding or destroying the lookup within the first second cancels the first
    // lookup.
    if (!initialLookupThread.start("kx-manual-look", [](WorkerThread& self) {
            if (self.sleepFor(std::chrono::seconds(1))) bus::post(EVT_RERUN_MANUAL_LOOKUP);
        })) {
        const int err = errno;
        wxLogError("Cannot start the first manual lookup's thread, error %d (%s): looking up at once", err,
                   wxString(std::strerror(err)));
        bus::post(EVT_RERUN_MANUAL_LOOKUP);
    }
}

ManualLookupService::~ManualLookupService() {
    // Joined before unbinding, so the thread cannot post after the handlers are gone.
    initialLookupThread.stopAndJoin();
    unbindEvents();
}

void ManualLookupService::unbindEvents() {
    // The first lookup must not post into an application that is going away.
    initialLookupThread.stopAndJoin();
    LookupService::unbindEvents();
}

bool ManualLookupService::isSslPort(int port, const wxString& list) {
    // Empty items are kept but never parse as a number. For example, port 7574 checked against
    // "443,7574" returns true.
    wxStringTokenizer items(list, ",", wxTOKEN_RET_EMPTY_ALL);
    while (items.HasMoreTokens()) {
        long value;
        if (items.GetNextToken().ToLong(&value) && value == port) return true;
    }
    return false;
}

void ManualLookupService::report(const wxString& host, int port, const wxString& key) {
    // With no sslPort setting, only port 7574 counts as TLS.
    const bool ssl = isSslPort(port, settings.readString(settingkeys::sslPort, "7574"));
    reportServer(makeTcpFraming(-1, &settings, host, port, ssl), key, LookupKeyKind::manualEntry);
}

void ManualLookupService::runLookup() {
    // The last colon splits host from port, so "::1:80" gives host "::1" and port 80. Tetherly
    // addresses, entries without a colon and entries with a non-numeric port are skipped. The
    // whole entry text is the key.
    wxStringTokenizer entries(settings.readString(settingkeys::manualHubs, wxEmptyString), ",", wxTOKEN_RET_EMPTY_ALL);
    while (entries.HasMoreTokens()) {
        const wxString entry = entries.GetNextToken();
        if (isTetherlyAddress(entry)) continue;
        const int colon = entry.Find(':', true);
        if (colon == wxNOT_FOUND) continue;
        long port;
        if (!entry.Mid(colon + 1).ToLong(&port)) continue;
        report(entry.Left(colon), static_cast<int>(port), entry);
    }
}

void ManualLookupService::handleRunLookup(wxThreadEvent&) { start(); }

namespace {
// Lower-cased so that entries are stored and compared the same whatever case the host came in; for
// example, Host.LAN and 7573 give "host.lan:7573".
wxString entryText(const wxString& host, int port) { return wxString::Format("%s:%d", host, port).Lower(); }
}  // namespace

bool ManualLookupService::listContains(const wxString& list, const wxString& entry) {
    wxStringTokenizer items(list, ",", wxTOKEN_RET_EMPTY_ALL);
    while (items.HasMoreTokens())
        if (items.GetNextToken().IsSameAs(entry, false)) return true;
    return false;
}

wxString ManualLookupService::listWithout(const wxString& list, const wxString& entry, bool& removed) {
    wxString kept;
    removed = false;
    wxStringTokenizer items(list, ",", wxTOKEN_RET_EMPTY_ALL);
    while (items.HasMoreTokens()) {
        const wxString item = items.GetNextToken();
        // Matching ignores case, and every matching item is dropped. Empty items are dropped too,
        // so the result holds no stray commas.
        if (item.IsSameAs(entry, false)) {
            removed = true;
            continue;
        }
        if (item.empty()) continue;
        if (!kept.empty()) kept += ",";
        kept += item;
    }
    return kept;
}

void ManualLookupService::handleAddHub(wxThreadEvent& event) {
    event.Skip();
    HostPortPayload hub;
    if (!bus::extract(event, hub, "handleAddHub")) return;
    const wxString list = settings.readString(settingkeys::manualHubs, wxEmptyString);
    const wxString entry = entryText(hub.host, hub.port);
    // An entry already listed, in any case, is neither stored again nor reported.
    if (listContains(list, entry)) return;
    settings.writeString(settingkeys::manualHubs, list.empty() ? entry : list + "," + entry);
    report(hub.host, hub.port, entry);
}

void ManualLookupService::handleRemoveHub(wxThreadEvent& event) {
    event.Skip();  // the connection manager closes the server's connection
    HostPortPayload hub;
    if (!bus::extract(event, hub, "handleRemoveHub")) return;
    removeHub(hub.host, hub.port);
}

void ManualLookupService::removeHub(const wxString& host, int port) {
    bool removed = false;
    const wxString list =
        listWithout(settings.readString(settingkeys::manualHubs, wxEmptyString), entryText(host, port), removed);
    // Written only when something matched, so removing an unknown entry leaves the stored list
    // untouched, empty items included.
    if (removed) settings.writeString(settingkeys::manualHubs, list);
}
