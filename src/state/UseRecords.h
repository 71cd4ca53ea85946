// The one record of each device this client asks for or uses, per server
// connection: asked, lent, attached, released. Main thread only: every use
// and release request, every server answer and every attach result passes
// through here as an event, and this decides what comes of it: an answer
// nobody is waiting for is given back or ignored, never attached.
#pragma once

#include <wx/event.h>

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

#include "events/DeviceUseResult.h"
#include "events/LinkPayloads.h"
#include "events/Reply.h"
#include "state/AutoUse.h"
#include "events/Subscription.h"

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
        bool stopAsked = false;   // a release went while lent or attached
        bool queued = false;      // the server queued the use while the device was busy
        bool askedAgain = false;  // used again while held: the next lend answers that use
        bool gone = false;        // released because its server announced it gone
    };

    // `autoUse`, when given, hears how attaches end and when a port frees.
    explicit UseRecords(AutoUse* autoUse = nullptr) : autoUse(autoUse) {}
    UseRecords(const UseRecords&) = delete;
    UseRecords& operator=(const UseRecords&) = delete;

    // Binds (or unbinds) the handlers below on the event bus.
    void bindHandlers(wxEvtHandler* bus, bool bind);

    void onConnectionState(wxThreadEvent& event);
    void onDeviceEvent(wxThreadEvent& event);
    void onUseAsked(wxThreadEvent& event);
    void onUseWithPasswordAsked(wxThreadEvent& event);
    void onStopAsked(wxThreadEvent& event);
    void onUseGivenUp(wxThreadEvent& event);
    void onBindAnswer(wxThreadEvent& event);
    void onUnbindAnswer(wxThreadEvent& event);
    void onAttachResult(wxThreadEvent& event);

    // A local command waits for the use of a device: answered by the
    // driver's attach result or the server's refusal; dropped unanswered
    // (abandoned) when the use is given up or the connection is not there or
    // closes. Password answers leave it waiting for the use that follows.
    void awaitUse(uint16_t connectionId, uint32_t address, ReplyTo<UseOutcome> reply);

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
        // request, so as few as the command server's request threads).
        std::multimap<uint32_t, ReplyTo<UseOutcome>> waiting;
        uint64_t unaskedBinds = 0;
        uint64_t unaskedUnbinds = 0;
        bool capLogged = false;
    };
    Link* findLink(uint16_t connectionId);
    void noteAsked(uint16_t connectionId, uint32_t address);
    void answerWaiting(uint16_t connectionId, uint32_t address, const UseOutcome& outcome);
    void unaskedBind(Link& link, uint16_t connectionId, const DeviceAnswerEvent& answer);
    // What follows from a server's answer is handled at once, before the
    // server's next message: a device record that follows an answer must
    // not overtake it. `mark` goes in the event's extra long.
    template <class T>
    void deliver(int id, const T& payload, long mark = 0);
    // Everything of a closed connection goes; what was ignored is summed up.
    void closeLink(uint16_t connectionId);
    // Has the driver detach a device this client holds; its port frees.
    void detach(uint16_t connectionId, uint32_t address);

    std::unordered_map<uint16_t, Link> links;
    wxEvtHandler* target = nullptr;
    AutoUse* autoUse = nullptr;
    bus::Subscription subscription;
};
