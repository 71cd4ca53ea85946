// The local command server: the interpreter (main thread) and the hand-over
// from the transport threads with its pending waits.
#pragma once

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "events/DeviceUseResult.h"
#include "events/Reply.h"
#include "events/Subscription.h"

class CommandHost;

// A command's outcome that arrives later as a server's reverse-client list:
// the reply text that replaces the interpreter's, or none to keep it.
using CommandWait = Reply<std::optional<wxString>>;

// A USE or STOP USING waiting for how the device's use or release ends,
// which the use records answer.
struct UseWait {
    std::shared_ptr<Reply<UseOutcome>> outcome;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool release = false;  // a STOP USING
};

// What the interpreter gives back for one request: the reply and the pending
// wait the command registered, if any. The reply is the UTF-8 it is sent as,
// made once on the main thread and moved from there to the socket (the
// framework's strings are copied where they would be moved, and a client
// state is megabytes).
// A reply's bytes, shared: callers of GET CLIENT STATE that asked together
// get the one document.
using ReplyBytes = std::shared_ptr<const std::string>;

struct IpcAnswer {
    ReplyBytes reply;
    std::shared_ptr<CommandWait> wait;
    UseWait use;
};

// The interpreter's record of the request it is running (main thread).
class SyncClass {
public:
    // The pending wait the command registered.
    void attach(std::shared_ptr<CommandWait> wait) { listenFor = std::move(wait); }
    const std::shared_ptr<CommandWait>& attached() const { return listenFor; }
    void attachUse(UseWait wait) { use = std::move(wait); }
    const UseWait& attachedUse() const { return use; }

private:
    std::shared_ptr<CommandWait> listenFor;
    UseWait use;
};

// One local command line on its way from a transport thread to the
// interpreter, with the right to answer the thread that waits for it.
class IpcRequestPayload : public wxObject {
public:
    static const char* payloadClassName() { return "IPCRequestPayload"; }

    ReplyTo<IpcAnswer> reply;
    wxString request;  // one local command line
};

class IpcServer {
public:
    explicit IpcServer(CommandHost& app);
    virtual ~IpcServer();

    // True when the transports are running.
    virtual bool start() = 0;
    // Unbinds the four handlers; the transports end their threads and answer
    // what is still waiting.
    virtual void stop();

    void bindEvents();
    void unbindEvents();

    // Transport threads: posts the request, waits for the interpreter's reply
    // and then, when the command registered one, up to 3 s for its outcome
    // (a USE: for its one reply).
    // Answered at once with an error once the server stops, or when the
    // request event goes unanswered (the client is going away). The reply
    // in UTF-8, as it is sent.
    std::string processRequest(const wxString& request);
    // The same, the reply shared rather than copied.
    ReplyBytes processRequestShared(const wxString& request);

    // From now on no local request is carried out: those already waiting
    // for the main thread, and every later one, are answered stoppingReply.
    // SIGTERM and EXIT close it as they arrive, so that both act ahead of
    // the requests queued before them. Any thread.
    void closeIntake() { closing = true; }
    // Whether `request` is the command EXIT (without arguments, which it
    // refuses).
    static bool isExitRequest(const wxString& request);

    // Interpreter: registers a pending wait for a server's list (main
    // thread).
    std::shared_ptr<CommandWait> addListWait(const wxString& serverSerial) EXCLUDES(waitMutex);

    void onListReverseClientsAck(wxThreadEvent& event) EXCLUDES(waitMutex);

    // ---- the interpreter (main thread) ----
    void onIpcRequest(wxThreadEvent& event);
    // The reply to one request; `sync` receives any pending wait.
    wxString executeCommand(const wxString& request, SyncClass& sync);
    // The same reply in UTF-8, made without a further copy of a long one.
    std::string replyBytes(const wxString& request, SyncClass& sync);
    bool parseAddress(const wxString& text, uint32_t& address, uint16_t& connectionId);

    // How long a pending wait may take.
    static constexpr int completionWaitSeconds = 3;
    // The answer to every request once the server stops.
    static constexpr const char* stoppingReply = "ERROR: The client is shutting down";

    const bool isService;

protected:
    CommandHost& app;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> closing{false};  // see closeIntake
    WorkerThread fifoThread;

private:
    // One pending list wait and what completes it.
    struct PendingWait {
        wxString key;  // the server serial
        std::shared_ptr<CommandWait> reply;
    };
    void removeWait(const std::shared_ptr<CommandWait>& wait) EXCLUDES(waitMutex);
    // Waits for a USE's or STOP USING's outcome until the deadline and
    // gives a use up when none came.
    wxString awaitUse(const UseWait& use) EXCLUDES(requestsMutex);

    // Answers the callers of GET CLIENT STATE gathered so far with one
    // document (main thread).
    void answerClientStates();
    // Those callers: the first one's request schedules the document after
    // the events queued by then, so that every request of it that waits in
    // the queue meanwhile shares it (main thread).
    std::vector<ReplyTo<IpcAnswer>> stateCallers;
    // Outlived by nothing scheduled on the main thread that refers to this.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    Mutex waitMutex;  // taken before any wait's own
    std::vector<PendingWait> pendingWaits GUARDED_BY(waitMutex);
    // Requests posted and not yet answered, so that stop can answer them.
    Mutex requestsMutex;
    std::vector<std::shared_ptr<Reply<IpcAnswer>>> unanswered GUARDED_BY(requestsMutex);
    std::vector<std::shared_ptr<Reply<UseOutcome>>> useWaits GUARDED_BY(requestsMutex);
    bus::Subscription subscription;
};
