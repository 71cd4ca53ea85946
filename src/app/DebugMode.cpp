#include "app/DebugMode.h"

#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/DebugLog.h"
#include "events/AppPayloads.h"
#include "events/EventBus.h"

namespace {

// How long the extraction waits for the end marker to reach the system log.
constexpr std::chrono::milliseconds endMarkerWait{1000};

void showMessage(const wxString& text, int32_t style) {
    MessageBoxEvent box;
    box.text = text;
    box.style = style;
    bus::post(EVT_SHOW_MESSAGE, box);
}

}  // namespace

DebugMode::DebugMode(Needs given) : needs(std::move(given)) {}

void DebugMode::onDebugMode(wxThreadEvent&) {
    const size_t connections = needs.connectionCount();
    if (connections == 0) {
        showMessage("Please connect to a server before using Debug Mode", errorOkStyle);
        return;
    }
    if (connections > 1) {
        showMessage("Please connect to only *one* server before using Debug Mode", errorOkStyle);
        return;
    }
    if (!debugMode)
        needs.askQuestion(
            "Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?");
    // Without a driver the level event finds no receiver; the mode still
    // flips, so the next request switches it back.
    needs.ensureDriver();
    debugMode = !debugMode;
    SetDebugLevelPayload level;
    if (debugMode) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        debugMarker = wxString::Format(
            "%lld", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
        level.level = 1;
        level.text = debugMarker;
        bus::post(EVT_SET_DRIVER_DEBUG_LEVEL, level);
        return;
    }
    level.level = 0;
    level.text = debugMarker;
    // Same queue, this order: the end marker is written before the
    // extraction looks for it.
    bus::post(EVT_SET_DRIVER_DEBUG_LEVEL, level);
    bus::post(EVT_DEBUG_FINISHED);
}

void DebugMode::onDebugFinished(wxThreadEvent&) {
    // The system log may be large: it is read on a thread of its own, so the
    // main loop goes on meanwhile. A newer extraction replaces one still
    // running (both write the same file).
    extraction.stopAndJoin();
    const std::string marker = debugMarker.ToStdString();
    const bool started = extraction.start("kx-debug-log", [marker](WorkerThread& self) {
        std::string what;
        const int err = debuglog::extract(debuglog::systemLogPath, debuglog::driverLogPath, marker, endMarkerWait, what,
                                          &self.waker());
        if (err == ECANCELED && self.stopRequested()) return;
        if (err == 0) {
            showMessage(wxString("Debugging information can be found on this machine in ") + debuglog::driverLogPath,
                        infoOkStyle);
            return;
        }
        std::fprintf(stderr, "Error %d at debug finished, %s\n", err, std::strerror(err));
        showMessage(
            wxString::Format("The debugging information could not be extracted: %s (%s)", what, std::strerror(err)),
            errorOkStyle);
    });
    if (!started) {
        const int err = errno != 0 ? errno : EAGAIN;
        std::fprintf(stderr, "Error %d at debug finished, %s\n", err, std::strerror(err));
        showMessage(wxString::Format("The debugging information could not be extracted: %s (%s)",
                                     "no thread to read the system log", std::strerror(err)),
                    errorOkStyle);
    }
}
