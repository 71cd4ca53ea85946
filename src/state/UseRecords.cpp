// The records of the devices this client asks for and uses: what each server
// answer means for them, decided on the main thread.
#include "state/UseRecords.h"

#include <wx/log.h>

#include <algorithm>
#include <iterator>

#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"

namespace {

// Connecting (4) or connected (1, maybe logged in).
bool isLive(int32_t state) { return (state & 5) != 0; }

BindAckEvent bindAck(uint32_t address, uint16_t connectionId, BindResult result) {
    BindAckEvent ack;
    ack.address = address;
    ack.connectionId = connectionId;
    ack.result = result;
    return ack;
}

UseOutcome failure(const wxString& why) { return UseOutcome{UseOutcome::Kind::failed, BindResult::error, why}; }

const UseOutcome released{UseOutcome::Kind::released, BindResult::error, {}};

wxString refusedByConnection(uint16_t connectionId, uint32_t address) {
    return wxString::Format("connection %u cannot take a request for device %u now",
                            static_cast<unsigned>(connectionId), address);
}

}  // namespace

template <class T>
void UseRecords::deliver(int id, const T& payload) {
    if (!target) return;
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetPayload(payload);
    target->ProcessEvent(event);
}

void UseRecords::fail(const ReplyTo<UseOutcome>& reply, const wxString& why) { reply.answer(failure(why)); }

void UseRecords::bindHandlers(wxEvtHandler* bus, bool bind) {
    using Handler = void (UseRecords::*)(wxThreadEvent&);
    static const struct {
        int id;
        Handler handler;
    } handlers[] = {
        {EVT_CONNECTION_STATE, &UseRecords::onConnectionState},
        {EVT_DEVICE_EVENT, &UseRecords::onDeviceEvent},
        {EVT_PERFORM_USE_DEVICE, &UseRecords::onUseAsked},
        {EVT_USE_DEVICE_WITH_PASSWORD, &UseRecords::onUseWithPasswordAsked},
        {EVT_PERFORM_STOP_USING_DEVICE, &UseRecords::onStopAsked},
        {EVT_USE_GIVEN_UP, &UseRecords::onUseGivenUp},
        {EVT_BIND_ANSWER, &UseRecords::onBindAnswer},
        {EVT_UNBIND_ANSWER, &UseRecords::onUnbindAnswer},
        {EVT_DEVICE_ATTACH_RESULT, &UseRecords::onAttachResult},
    };
    target = bind ? bus : nullptr;
    if (!bind) return subscription.reset();
    for (const auto& h : handlers) subscription.add(bus, h.id, h.handler, this);
}

UseRecords::Link* UseRecords::findLink(uint16_t connectionId) {
    const auto it = links.find(connectionId);
    return it == links.end() ? nullptr : &it->second;
}

const UseRecords::Record* UseRecords::find(uint16_t connectionId, uint32_t address) const {
    const auto link = links.find(connectionId);
    if (link == links.end()) return nullptr;
    const auto it = link->second.records.find(address);
    return it == link->second.records.end() ? nullptr : &it->second;
}

void UseRecords::answerWaiting(uint16_t connectionId, uint32_t address, const UseOutcome& outcome) {
    Link* link = findLink(connectionId);
    if (!link) return;
    const auto [first, last] = link->waiting.equal_range(address);
    for (auto it = first; it != last; ++it) it->second.answer(outcome);
    link->waiting.erase(first, last);
}

void UseRecords::answerReleasing(Link& link, uint32_t address, const UseOutcome& outcome) {
    const auto [first, last] = link.releasing.equal_range(address);
    for (auto it = first; it != last; ++it) it->second.answer(outcome);
    link.releasing.erase(first, last);
}

bool UseRecords::holds(uint16_t connectionId, uint32_t address) const {
    const Record* record = find(connectionId, address);
    return record && (record->stage == Stage::lent || record->stage == Stage::attached);
}

size_t UseRecords::recordCount() const {
    size_t count = 0;
    for (const auto& [id, link] : links) count += link.records.size();
    return count;
}

// ---- connections and their devices ----

void UseRecords::onConnectionState(wxThreadEvent& event) {
    event.Skip();
    ConnectionEvent update;
    if (!bus::extract(event, update, "UseRecords::onConnectionState")) return;
    if (isLive(update.state))
        links.emplace(update.connectionId, Link());
    else
        closeLink(update.connectionId);
}

void UseRecords::closeLink(uint16_t connectionId) {
    Link* link = findLink(connectionId);
    if (!link) return;
    // The driver detaches what the connection lent on its own close.
    const bool held = std::any_of(link->records.begin(), link->records.end(), [](const auto& r) {
        return r.second.stage == Stage::lent || r.second.stage == Stage::attached;
    });
    if (link->unaskedBinds > 1 || link->unaskedUnbinds > 1)
        wxLogMessage("Connection %u closed: %llu unasked bind answers and %llu unasked unbind answers were ignored",
                     static_cast<unsigned>(connectionId), static_cast<unsigned long long>(link->unaskedBinds),
                     static_cast<unsigned long long>(link->unaskedUnbinds));
    for (const auto& [address, reply] : link->waiting) fail(reply, "the connection closed");
    for (const auto& [address, reply] : link->releasing) fail(reply, "the connection closed");
    links.erase(connectionId);
    if (held && autoUse) autoUse->portFreed();
}

void UseRecords::detach(uint16_t connectionId, uint32_t address) {
    if (server) server->detachDevice(connectionId, address);
    if (autoUse) autoUse->portFreed();
}

void UseRecords::onDeviceEvent(wxThreadEvent& event) {
    event.Skip();
    DeviceEvent device;
    if (!bus::extract(event, device, "UseRecords::onDeviceEvent")) return;
    Link* link = findLink(device.connectionId);
    if (!link) return;
    // Announced again: it may be given back once more.
    link->givenBack.erase(device.address);
    // Free or gone: the releases asked for are done.
    if ((device.state & DeviceEvent::stateInUse) == 0) answerReleasing(*link, device.address, released);
    const auto it = link->records.find(device.address);
    if (it == link->records.end()) return;
    Record& record = it->second;
    const bool held = record.stage == Stage::lent || record.stage == Stage::attached;
    if (device.state != 0) {
        // A device that went and came back is a device of its own.
        if (record.gone) {
            link->records.erase(it);
            return;
        }
        // The server lends it to another client now: this one lets it go.
        // Its unbind answer, should one come, still retires the record.
        if (held && (device.state & DeviceEvent::stateInUse) != 0 && !boundByThisClient(device)) {
            wxLogWarning(
                "Connection %u: device %u, which this client uses, is announced in use by another client; it is "
                "detached",
                static_cast<unsigned>(device.connectionId), device.address);
            record.stage = Stage::released;
            detach(device.connectionId, device.address);
        }
        // Free: this client holds it no more; an unbind answer that follows
        // still retires the record.
        if (held && (device.state & DeviceEvent::stateInUse) == 0) {
            if (!record.stopAsked)
                wxLogWarning("Connection %u: device %u, which this client uses, is announced free; it is detached",
                             static_cast<unsigned>(device.connectionId), device.address);
            record.stage = Stage::released;
            detach(device.connectionId, device.address);
        }
        return;
    }
    switch (record.stage) {
        case Stage::lent:
        case Stage::attached:
            wxLogWarning("Connection %u: device %u, which this client uses, is gone from its server; it is detached",
                         static_cast<unsigned>(device.connectionId), device.address);
            detach(device.connectionId, device.address);
            break;
        case Stage::asked:
            wxLogMessage("Connection %u: device %u is gone from its server; its use is given up",
                         static_cast<unsigned>(device.connectionId), device.address);
            answerWaiting(device.connectionId, device.address, failure("the device is gone"));
            break;
        case Stage::released: break;
    }
    record.stage = Stage::released;
    record.gone = true;
}

// ---- requests ----

bool UseRecords::noteAsked(Link& link, uint16_t connectionId, uint32_t address, bool waited) {
    const auto it = link.records.find(address);
    if (it != link.records.end()) {
        Record& record = it->second;
        if (record.stage == Stage::released) {
            record = Record();
        }
        record.unwaited = record.unwaited || !waited;
        return true;
    }
    if (link.records.size() >= maxRecords) {
        if (!link.capLogged)
            wxLogWarning("Connection %u: %u devices are asked for or used; what the server lends beyond is given back",
                         static_cast<unsigned>(connectionId), static_cast<unsigned>(maxRecords));
        link.capLogged = true;
        return false;
    }
    Record record;
    record.unwaited = !waited;
    link.records.emplace(address, record);
    return true;
}

void UseRecords::use(uint16_t connectionId, uint32_t address, ReplyTo<UseOutcome> reply, const wxString* password) {
    // Uses beyond the records' bound, or on a connection they do not know,
    // still go; their lends are given back.
    Link* link = findLink(connectionId);
    if (link) {
        // Held already: the server has nothing more to lend, and would refuse
        // or ignore the request.
        const auto held = link->records.find(address);
        if (held != link->records.end() && held->second.stage == Stage::attached)
            return static_cast<void>(reply.answer(UseOutcome{UseOutcome::Kind::attached, BindResult::lent, {}}));
        if (held != link->records.end() && held->second.stage == Stage::lent) {
            if (reply) link->waiting.emplace(address, std::move(reply));
            return;
        }
    }
    const bool noted = link && noteAsked(*link, connectionId, address, static_cast<bool>(reply));
    const bool taken = server && (password ? server->useDeviceWithPassword(connectionId, address, *password)
                                           : server->useDevice(connectionId, address));
    if (!taken) {
        // Nothing went: the record is not left waiting for an answer.
        if (noted) {
            const auto it = link->records.find(address);
            if (it != link->records.end() && it->second.stage == Stage::asked) link->records.erase(it);
        }
        return fail(reply, refusedByConnection(connectionId, address));
    }
    if (reply && noted) link->waiting.emplace(address, std::move(reply));
}

void UseRecords::stop(uint16_t connectionId, uint32_t address, ReplyTo<UseOutcome> reply) {
    Link* link = findLink(connectionId);
    if (link) {
        const auto it = link->records.find(address);
        if (it == link->records.end()) {
            // A release of a device this client does not hold (an
            // administrator may): its answer is expected all the same.
            if (link->records.size() < maxRecords) link->records[address].stage = Stage::released;
        } else if (it->second.stage == Stage::asked) {
            wxLogMessage("Connection %u: the use of device %u is stopped before the server answered it",
                         static_cast<unsigned>(connectionId), address);
            it->second.stage = Stage::released;
            answerWaiting(connectionId, address, failure("the use was stopped"));
        } else if (it->second.stage != Stage::released) {
            it->second.stopAsked = true;
        }
    }
    if (!server || !server->stopUsingDevice(connectionId, address))
        return fail(reply, refusedByConnection(connectionId, address));
    if (!reply || !link) return;
    // Waits their commands gave up go first: a server that never answers
    // leaves no more of them than there are request threads.
    for (auto it = link->releasing.begin(); it != link->releasing.end();)
        it = it->second.pending() ? std::next(it) : link->releasing.erase(it);
    link->releasing.emplace(address, std::move(reply));
}

void UseRecords::onUseAsked(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (bus::extract(event, request, "UseRecords::onUseAsked")) use(request.connectionId, request.address);
}

void UseRecords::onUseWithPasswordAsked(wxThreadEvent& event) {
    AddressConnIdStringPayload request;
    if (bus::extract(event, request, "UseRecords::onUseWithPasswordAsked"))
        use(request.connectionId, request.address, {}, &request.string);
}

void UseRecords::onStopAsked(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (bus::extract(event, request, "UseRecords::onStopAsked")) stop(request.connectionId, request.address);
}

void UseRecords::onUseGivenUp(wxThreadEvent& event) {
    QualifiedAddressPayload request;
    if (!bus::extract(event, request, "UseRecords::onUseGivenUp")) return;
    Link* link = findLink(request.connectionId);
    if (!link) return;
    // Only the waits their commands gave up go; others for the device wait on.
    bool othersWait = false;
    const auto [first, last] = link->waiting.equal_range(request.address);
    for (auto it = first; it != last;) {
        if (it->second.pending()) {
            othersWait = true;
            ++it;
        } else {
            it = link->waiting.erase(it);
        }
    }
    const auto it = link->records.find(request.address);
    if (it == link->records.end() || it->second.stage != Stage::asked) return;
    // A use someone else still wants, or one the server queued, goes on.
    if (othersWait || it->second.unwaited || it->second.queued) return;
    wxLogMessage("Connection %u: the use of device %u was not answered in time; a later lend is given back",
                 static_cast<unsigned>(request.connectionId), request.address);
    link->records.erase(it);
}

// ---- the server's answers ----

void UseRecords::unaskedBind(Link& link, uint16_t connectionId, const DeviceAnswerEvent& answer) {
    const uint32_t address = answer.address;
    const auto it = link.records.find(address);
    const bool held =
        it != link.records.end() && (it->second.stage == Stage::lent || it->second.stage == Stage::attached);
    // Nothing on this machine follows a use nobody asked for; a device lent
    // that way goes straight back, once until it is announced again, unless
    // this client holds it.
    bool giveBack = false;
    if (answer.bind == BindResult::lent && !held && link.givenBack.size() < maxGivenBack)
        giveBack = link.givenBack.insert(address).second;
    if (link.unaskedBinds++ == 0)
        wxLogWarning(
            "Connection %d: unasked bind answer (status %d) for device %u ignored%s (further ones are counted, "
            "not logged)",
            connectionId, answer.status, address, giveBack ? ", the device is given back" : "");
    // Its answer is not waited for: no record changes.
    if (giveBack && server) server->stopUsingDevice(connectionId, address);
}

void UseRecords::onBindAnswer(wxThreadEvent& event) {
    DeviceAnswerEvent answer;
    if (!bus::extract(event, answer, "UseRecords::onBindAnswer")) return;
    Link* link = findLink(answer.connectionId);
    if (!link) return;  // closed meanwhile: the lend ends with the connection
    const auto it = link->records.find(answer.address);
    if (it == link->records.end()) return unaskedBind(*link, answer.connectionId, answer);
    Record& record = it->second;
    if (record.stage != Stage::asked) return unaskedBind(*link, answer.connectionId, answer);
    if (answer.bind == BindResult::queued) {
        // One queued use per device: the server's repeats add nothing.
        if (record.queued) return;
        record.queued = true;
        deliver(EVT_BIND_QUEUED, qualifiedAddress(answer.address, answer.connectionId));
        return;
    }
    if (answer.bind == BindResult::lent) {
        record.stage = Stage::lent;
        deliver(EVT_BIND_ACK, bindAck(answer.address, answer.connectionId, BindResult::lent));
        // Hands the bind answer on to the driver.
        if (server && server->attachLent(answer)) return;
        // Nothing will attach it: the device goes back, and its unbind
        // answer retires the record.
        wxLogWarning("Connection %u: device %u was lent but no attach could be ordered; it is given back",
                     static_cast<unsigned>(answer.connectionId), answer.address);
        record.stage = Stage::released;
        answerWaiting(answer.connectionId, answer.address, failure("no attach could be ordered"));
        if (server) server->stopUsingDevice(answer.connectionId, answer.address);
        return;
    }
    link->records.erase(it);
    deliver(EVT_BIND_ACK, bindAck(answer.address, answer.connectionId, answer.bind));
    // A password answer leaves the commands waiting: the use with the
    // password that follows answers them.
    if (answer.bind != BindResult::passwordRequired && answer.bind != BindResult::wrongPassword)
        answerWaiting(answer.connectionId, answer.address, UseOutcome{UseOutcome::Kind::refused, answer.bind, {}});
}

void UseRecords::onUnbindAnswer(wxThreadEvent& event) {
    DeviceAnswerEvent answer;
    if (!bus::extract(event, answer, "UseRecords::onUnbindAnswer")) return;
    Link* link = findLink(answer.connectionId);
    if (!link) return;
    answerReleasing(*link, answer.address,
                    answer.unbind == UnbindResult::failed
                        ? failure(wxString::Format("There was an error unsharing this device (status %d)",
                                                   static_cast<int>(answer.status)))
                        : released);
    const auto it = link->records.find(answer.address);
    const bool expected = it != link->records.end() && (it->second.stage != Stage::asked || it->second.stopAsked);
    if (!expected) {
        // Neither asked for nor about a device this client holds: logged
        // once, and counted.
        if (link->unaskedUnbinds++ == 0)
            wxLogWarning(
                "Connection %d: unbind answer for device %u, which this client does not hold, ignored "
                "(further ones are not logged)",
                answer.connectionId, answer.address);
        return;
    }
    if (answer.unbind == UnbindResult::failed) {
        MessageBoxEvent box;
        box.text = "There was an error unsharing this device";
        box.style = errorOkStyle;
        deliver(EVT_SHOW_COALESCABLE_MESSAGE, box);
        return;
    }
    const bool gone = it->second.gone;
    const bool attachedHere = it->second.stage == Stage::lent || it->second.stage == Stage::attached;
    link->records.erase(it);
    if (gone) return;  // detached when it was announced gone
    UnbindAckEvent result;
    result.address = answer.address;
    result.connectionId = answer.connectionId;
    result.result = answer.unbind;
    deliver(EVT_UNBIND_ACK, result);
    if (attachedHere) detach(answer.connectionId, answer.address);
}

void UseRecords::onAttachResult(wxThreadEvent& event) {
    AddressConnIdStringPayload result;
    if (!bus::extract(event, result, "UseRecords::onAttachResult")) return;
    // Also a device found attached already: every attach result ends the
    // commands' waits.
    answerWaiting(result.connectionId, result.address,
                  result.string.empty() ? UseOutcome{UseOutcome::Kind::attached, BindResult::lent, {}}
                                        : UseOutcome{UseOutcome::Kind::failed, BindResult::error, result.string});
    if (autoUse) {
        if (result.string.empty())
            autoUse->attached(result.address, result.connectionId);
        else
            autoUse->attachFailed(result.address, result.connectionId, result.string);
    }
    Link* link = findLink(result.connectionId);
    if (!link) return;
    const auto it = link->records.find(result.address);
    if (it == link->records.end() || it->second.stage != Stage::lent) return;
    // A failed attach gave the device back: its unbind answer retires it.
    it->second.stage = result.string.empty() ? Stage::attached : Stage::released;
}
