#include "ipc/IpcServer.h"

#include <algorithm>
#include <chrono>

#include "base/LogText.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "ipc/CommandHost.h"

namespace {

// The server's reverse-client list as a reply: its line breaks ("\n", also
// after "\r") part the entries and stay; every other control character in it
// is escaped, so the list cannot drive the caller's terminal.
wxString listReplyText(const wxString& list) {
    wxString text;
    text.reserve(list.length());
    size_t start = 0;
    while (start <= list.length()) {
        size_t end = list.find('\n', start);
        const bool last = end == wxString::npos;
        if (last) end = list.length();
        const bool crlf = !last && end > start && list[end - 1] == '\r';
        text += logtext::escapedControls(list.substr(start, end - start - (crlf ? 1 : 0)));
        if (last) break;
        text += crlf ? "\r\n" : "\n";
        start = end + 1;
    }
    return text;
}

wxString useReplyText(const UseOutcome& outcome) {
    switch (outcome.kind) {
        case UseOutcome::Kind::attached:
        case UseOutcome::Kind::released: return "OK";
        case UseOutcome::Kind::failed: return "FAILED: " + outcome.text;
        case UseOutcome::Kind::refused: break;
    }
    switch (outcome.reason) {
        case BindResult::notAuthorized: return "FAILED: Unauthorized";
        case BindResult::alreadyInUse: return "FAILED: Already in use";
        default: return "FAILED: Error";
    }
}

ReplyBytes replyOf(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

wxString timeoutReply() { return wxString::Format("FAILED: API Timeout %d sec", IpcServer::completionWaitSeconds); }

}  // namespace

IpcServer::IpcServer(CommandHost& app) : isService(app.isService()), app(app) {}

IpcServer::~IpcServer() { unbindEvents(); }

void IpcServer::bindEvents() {
    if (!subscription.empty()) return;
    wxEvtHandler* target = app.eventTarget();
    subscription.add(target, EVT_IPC_REQUEST, &IpcServer::onIpcRequest, this);
    subscription.add(target, EVT_LIST_REVERSE_CLIENTS_ACK, &IpcServer::onListReverseClientsAck, this);
}

void IpcServer::unbindEvents() { subscription.reset(); }

void IpcServer::stop() {
    // Main thread: no request is being interpreted now, and with the
    // handlers unbound none will be; answer everything still waiting.
    unbindEvents();
    stopRequested = true;
    {
        MutexLock lock(requestsMutex);
        for (const auto& reply : unanswered) reply->answer(IpcAnswer{replyOf(stoppingReply), {}, {}});
        for (const auto& use : useWaits) use->abandon();
    }
    MutexLock lock(waitMutex);
    for (const PendingWait& wait : pendingWaits) wait.reply->answer(wxString(stoppingReply));
}

std::shared_ptr<CommandWait> IpcServer::addListWait(const wxString& serverSerial) {
    auto reply = std::make_shared<CommandWait>();
    MutexLock lock(waitMutex);
    pendingWaits.push_back(PendingWait{serverSerial, reply});
    return reply;
}

void IpcServer::removeWait(const std::shared_ptr<CommandWait>& wait) {
    MutexLock lock(waitMutex);
    pendingWaits.erase(
        std::remove_if(pendingWaits.begin(), pendingWaits.end(), [&](const PendingWait& p) { return p.reply == wait; }),
        pendingWaits.end());
}

std::string IpcServer::processRequest(const wxString& request) { return *processRequestShared(request); }

ReplyBytes IpcServer::processRequestShared(const wxString& request) {
    const auto pending = std::make_shared<Reply<IpcAnswer>>();
    const bool exiting = isExitRequest(request);
    {
        // stop() sets the flag before it answers the registered requests:
        // checked here under the same lock, a request is either answered by
        // stop or refused now, never left waiting.
        MutexLock lock(requestsMutex);
        if (stopRequested || (closing && !exiting)) return replyOf(stoppingReply);
        unanswered.push_back(pending);
    }
    // What was queued before it is not carried out any more.
    if (exiting) closeIntake();
    {
        // Our copy of the payload is gone before the wait: the event's copies
        // alone decide whether the request went unanswered.
        IpcRequestPayload payload;
        payload.reply = ReplyTo<IpcAnswer>(pending);
        payload.request = request;
        bus::post(EVT_IPC_REQUEST, payload);
    }
    const bool answered = pending->wait() == Reply<IpcAnswer>::Outcome::Answered;
    {
        MutexLock lock(requestsMutex);
        unanswered.erase(std::remove(unanswered.begin(), unanswered.end(), pending), unanswered.end());
    }
    if (!answered) return replyOf(stoppingReply);
    ReplyBytes reply;
    std::shared_ptr<CommandWait> wait;
    UseWait use;
    pending->consume([&](IpcAnswer& answer) {
        reply = std::move(answer.reply);
        wait = answer.wait;
        use = answer.use;
    });
    if (use.outcome) return replyOf(awaitUse(use).utf8_string());
    if (!wait) return reply ? reply : replyOf(std::string());

    // One deadline for the whole wait; one that slipped in before the
    // give-up still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(completionWaitSeconds);
    if (wait->waitUntil(deadline) == CommandWait::Outcome::Pending) wait->abandon();
    removeWait(wait);
    if (wait->waitUntil(deadline) != CommandWait::Outcome::Answered) return replyOf(timeoutReply().utf8_string());
    // A failure text or the list replaces the interpreter's reply.
    wait->consume([&](const std::optional<wxString>& given) {
        if (given) reply = replyOf(given->utf8_string());
    });
    return reply ? reply : replyOf(std::string());
}

wxString IpcServer::awaitUse(const UseWait& use) {
    {
        // As with the requests: either stop abandons this wait or it is
        // refused here.
        MutexLock lock(requestsMutex);
        if (stopRequested) return stoppingReply;
        useWaits.push_back(use.outcome);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(completionWaitSeconds);
    Reply<UseOutcome>::Outcome outcome = use.outcome->waitUntil(deadline);
    // Not answered in time: this wait alone is given up (an answer that
    // slipped in first still counts).
    if (outcome == Reply<UseOutcome>::Outcome::Pending) {
        use.outcome->abandon();
        outcome = use.outcome->waitUntil(deadline);
    }
    {
        MutexLock lock(requestsMutex);
        useWaits.erase(std::remove(useWaits.begin(), useWaits.end(), use.outcome), useWaits.end());
    }
    if (outcome == Reply<UseOutcome>::Outcome::Answered) {
        wxString reply;
        use.outcome->consume([&](const UseOutcome& given) { reply = useReplyText(given); });
        return reply;
    }
    if (stopRequested) return stoppingReply;
    // The records drop the wait; a use that nobody else waits for, no rule
    // made and the server did not queue is given up with it, and its lend,
    // should one come, is given back. A release goes on regardless.
    if (!use.release) bus::post(EVT_USE_GIVEN_UP, qualifiedAddress(use.address, use.connectionId));
    return timeoutReply();
}

void IpcServer::onListReverseClientsAck(wxThreadEvent& event) {
    event.Skip();
    ListReverseClientsAckPayload ack;
    if (!bus::extract(event, ack, "onListReverseClientsAck")) return;
    MutexLock lock(waitMutex);
    for (const PendingWait& wait : pendingWaits)
        if (wait.key == ack.serverSerial) wait.reply->answer(listReplyText(ack.list));
}
