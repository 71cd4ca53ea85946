/*
 * Turns each message event from the bus into a message-level log record, and owns the kernel
 * monitor for the controller's life: the monitor is started before the two subscriptions are made
 * and stopped before they are dropped. Both handlers share one helper and differ only in the name
 * they pass.
 */
#include "app/ConsoleController.h"

#include <wx/log.h>

#include "driver/KernelMonitor.h"
#include "events/AppPayloads.h"
#include "events/EventBus.h"

namespace {
void logMessageBox(wxThreadEvent& event, const char* handler) {
    MessageBoxEvent box;
    // An event whose payload cannot be extracted is dropped with no record.
    if (!bus::extract(event, box, handler)) return;
    // The text is the record itself, never a format.
    wxLogRecordInfo info(__FILE__, __LINE__, handler, nullptr);
    wxLog::OnLog(wxLOG_Message, box.text, info);
}
}  // namespace

ConsoleController::ConsoleController(wxEvtHandler* app) {
    startKernelMonitor();
    subscription.add(app, EVT_SHOW_MESSAGE, &ConsoleController::handleDisplaySingleMessageBox, this);
    subscription.add(app, EVT_SHOW_COALESCABLE_MESSAGE, &ConsoleController::handleDisplayCoalescableMessageBox, this);
}

ConsoleController::~ConsoleController() {
    stopKernelMonitor();
    stop();
}

// Resetting drops both subscriptions, so later message events reach no handler here.
void ConsoleController::stop() { subscription.reset(); }

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event) {
    logMessageBox(event, "handleDisplaySingleMessageBox");
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event) {
    logMessageBox(event, "handleDisplayCoalescableMessageBox");
}
