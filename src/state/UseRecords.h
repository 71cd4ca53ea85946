// The one record of each device this client asks for or uses, per server
// connection: asked, lent, attached, released. Main thread only: every use
// and release goes to its connection from here, as a call, and every server
// answer and attach result comes back through here; this decides what comes
// of them: an answer nobody is waiting for is given back or ignored, never
// attached.
#pragma once

#include <wx/event.h>

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

#include "events/DeviceUseResult.h"
#include "events/LinkPayloads.h"
#include "events/Reply.h"
#include "events/Subscription.h"
#include "events/UseLink.h"
#include "state/AutoUse.h"

class UseRecords {
public:
    enum class Stage {
        asked,     // a use request went to the server
        lent,      // the server lent the device; the driver attaches it
        attached,  // the driver attached it
        released,  // given up, released or gone: waits for the server's unbind answer
    };
    struct Record {
        Stage stage = Stage::asked;
        bool stopAsked = false;  // a release went while lent or attached
        bool queued = false;     // the server queued the use while the device was busy
        bool gone = false;       // released because its server announced it gone
        bool unwaited = false;   // asked by a use that waits for nothing (a rule, the server, a script)
    };

    // `autoUse`, when given, hears how attaches end and when a port frees.
    explicit UseRecords(AutoUse* autoUse = nullptr) : autoUse(autoUse) {}
    UseRecords(const UseRecords&) = delete;
    UseRecords& operator=(const UseRecords&) = delete;

    // Binds (or unbinds) the handlers below on the event bus.
    void bindHandlers(wxEvtHandler* bus, bool bind);
    // Where the requests go: the server link; null while there is none.
    void setLink(UseLink* to) { server = to; }

    // Asks the connection's server to lend the device (with a password when
    // `password` is not null). `reply`, when set, is answered with how the
    // use ends: the driver's attach result, the server's refusal, or at once
    // when the connection cannot take the request; a release, a gone
    // announcement or the connection's close before the lend end it too.
    // Password answers and a queued use leave it waiting. A device this
    // client holds already is asked for nothing: attached, the reply is
    // answered at once; lent, with the attach's outcome.
    void use(uint16_t connectionId, uint32_t address, ReplyTo<UseOutcome> reply = {},
             const wxString* password = nullptr);
    // Asks the connection's server to release the device. `reply`, when set,
    // is answered `released` once the server's unbind answer lets the device
    // go or the device is announced free or gone, `failed` with the server's
    // status when it refuses, and at once when the connection cannot take
    // the request or closes.
    void stop(uint16_t connectionId, uint32_t address, ReplyTo<UseOutcome> reply = {});
    // Whether this client holds the device (lent or attached).
    bool holds(uint16_t connectionId, uint32_t address) const;

    void onConnectionState(wxThreadEvent& event);
    void onDeviceEvent(wxThreadEvent& event);
    // The same calls for the requests that arrive as events: a release the
    // driver asks for, a saved password replayed, and scripts.
    void onUseAsked(wxThreadEvent& event);
    void onUseWithPasswordAsked(wxThreadEvent& event);
    void onStopAsked(wxThreadEvent& event);
    // A local command stopped waiting for the device's use.
    void onUseGivenUp(wxThreadEvent& event);
    void onBindAnswer(wxThreadEvent& event);
    void onUnbindAnswer(wxThreadEvent& event);
    void onAttachResult(wxThreadEvent& event);

    // Answers a wait with a failure the client knows of itself.
    static void fail(const ReplyTo<UseOutcome>& reply, const wxString& why);

    // The record of a device; null when there is none.
    const Record* find(uint16_t connectionId, uint32_t address) const;
    size_t recordCount() const;

    // Records per connection, at most; well above any server's ports. Uses
    // beyond it still go, and their lends are given back.
    static constexpr size_t maxRecords = 4096;
    // Addresses given back per connection and remembered until announced
    // again; beyond it unasked lends are ignored without a release.
    static constexpr size_t maxGivenBack = 4096;

private:
    struct Link {
        std::map<uint32_t, Record> records;
        std::set<uint32_t> givenBack;
        // The local commands waiting for a device's use (one per waiting
        // request, so as few as the command server's request threads); a
        // wait its command gave up is dropped when it says so.
        std::multimap<uint32_t, ReplyTo<UseOutcome>> waiting;
        // The local commands waiting for a device's release; those their
        // commands gave up are dropped as the next one comes.
        std::multimap<uint32_t, ReplyTo<UseOutcome>> releasing;
        uint64_t unaskedBinds = 0;
        uint64_t unaskedUnbinds = 0;
        bool capLogged = false;
    };
    Link* findLink(uint16_t connectionId);
    // False when no record could be made (too many).
    bool noteAsked(Link& link, uint16_t connectionId, uint32_t address, bool waited);
    void answerWaiting(uint16_t connectionId, uint32_t address, const UseOutcome& outcome);
    static void answerReleasing(Link& link, uint32_t address, const UseOutcome& outcome);
    void unaskedBind(Link& link, uint16_t connectionId, const DeviceAnswerEvent& answer);
    // What follows from a server's answer is handled at once, before the
    // server's next message: a device record that follows an answer must
    // not overtake it.
    template <class T>
    void deliver(int id, const T& payload);
    // Everything of a closed connection goes; what was ignored is summed up.
    void closeLink(uint16_t connectionId);
    // Has the driver detach a device this client holds; its port frees.
    void detach(uint16_t connectionId, uint32_t address);

    std::unordered_map<uint16_t, Link> links;
    wxEvtHandler* target = nullptr;
    AutoUse* autoUse = nullptr;
    bus::Subscription subscription;
    UseLink* server = nullptr;
};
