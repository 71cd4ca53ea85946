// The server link as the use records see it, recording each call: which
// request, for which connection and device, with what text. Every call is
// taken unless `refuse` is set. With `echo`, the use, release and password
// requests are also posted on the bus under their event ids, for tests that
// record those (the records must not be bound then).
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "events/UseLink.h"

namespace kxtest {

class UseLinkRecorder final : public UseLink {
public:
    enum class Kind { use, useWithPassword, stop, attach, detach, listReverse };
    struct Call {
        Kind kind;
        uint16_t connectionId;
        uint32_t address;
        wxString text;
    };

    bool useDevice(uint16_t connectionId, uint32_t address) override { return note(Kind::use, connectionId, address); }
    bool useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password) override {
        return note(Kind::useWithPassword, connectionId, address, password);
    }
    bool stopUsingDevice(uint16_t connectionId, uint32_t address) override {
        return note(Kind::stop, connectionId, address);
    }
    bool attachLent(DeviceAnswerEvent& lent) override {
        return note(Kind::attach, lent.connectionId, lent.address) && !orderNoAttach;
    }
    bool detachDevice(uint16_t connectionId, uint32_t address) override {
        return note(Kind::detach, connectionId, address);
    }

    bool listReverseClients(const wxString& serverSerial) override {
        return note(Kind::listReverse, 0, 0, serverSerial);
    }

    size_t count(Kind kind) const {
        size_t n = 0;
        for (const Call& c : calls) n += c.kind == kind;
        return n;
    }
    // (connection, address) of each call of `kind`, in order.
    std::vector<std::pair<uint16_t, uint32_t>> of(Kind kind) const {
        std::vector<std::pair<uint16_t, uint32_t>> out;
        for (const Call& c : calls)
            if (c.kind == kind) out.emplace_back(c.connectionId, c.address);
        return out;
    }

    std::vector<Call> calls;
    bool refuse = false;
    bool echo = false;
    // attachLent is taken but orders nothing (no driver yet).
    bool orderNoAttach = false;

private:
    bool note(Kind kind, uint16_t connectionId, uint32_t address, const wxString& text = wxString()) {
        if (refuse) return false;
        calls.push_back({kind, connectionId, address, text});
        if (echo && kind == Kind::use) bus::post(EVT_PERFORM_USE_DEVICE, qualifiedAddress(address, connectionId));
        if (echo && kind == Kind::stop)
            bus::post(EVT_PERFORM_STOP_USING_DEVICE, qualifiedAddress(address, connectionId));
        if (echo && kind == Kind::useWithPassword)
            bus::post(EVT_USE_DEVICE_WITH_PASSWORD, addressString(address, connectionId, text));
        return true;
    }
};

}  // namespace kxtest
