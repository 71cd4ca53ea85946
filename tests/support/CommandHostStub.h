// What the local commands ask of the application, as a test sets it: the
// given settings and facts, a real server table with its reports, the use
// records that answer a USE, and run flags the test sets.
#pragma once

#include <optional>

#include "base/ClientFacts.h"
#include "base/Settings.h"
#include "ipc/CommandHost.h"
#include "state/Reports.h"
#include "state/ServerTable.h"
#include "state/UseRecords.h"
#include "support/UseLinkRecorder.h"

namespace kxtest {

class CommandHostStub final : public CommandHost {
public:
    CommandHostStub(Settings& settings, ClientFacts& facts, wxEvtHandler* target)
        : settings_(settings), facts_(facts), target(target) {}
    CommandHostStub(const CommandHostStub&) = delete;
    CommandHostStub& operator=(const CommandHostStub&) = delete;

    Settings& settings() override { return settings_; }
    ClientFacts& facts() override { return facts_; }
    wxEvtHandler* eventTarget() const override { return target; }
    bool ensureDriver() override { return driverAvailable; }
    bool isService() const override { return service; }
    bool autoFindDefault() const override { return autoFind; }
    void deleteConfigAtExit() override { deletesConfigAtExit = true; }
    wxString deviceListText() override { return reports.deviceListText(); }
    wxString serverInfoText(const wxString& serverName) override { return reports.serverInfoText(serverName); }
    std::string clientStateXml() override { return reports.clientStateXml(); }
    std::optional<DeviceFacts> findDevice(uint32_t address, uint16_t connectionId) override {
        ServerTable::Lock lock(table);
        ConnectionState* entry = table.findConnection(connectionId);
        const DeviceEvent* device = entry ? entry->findDevice(address, connectionId) : nullptr;
        if (!device) return std::nullopt;
        return DeviceFacts{*device, deviceAddressText(table, *entry, *device)};
    }
    std::optional<uint16_t> connectionNamed(const wxString& hostname) override {
        return table.connectionNamed(hostname);
    }
    bool anyServer(const std::function<bool(const ConnectionEvent&)>& test) override { return table.anyServer(test); }
    // Posts the use as the event it once was, for the tests that record it,
    // and hands it to the records.
    void useDevice(uint32_t address, uint16_t connectionId, const wxString& password,
                   ReplyTo<UseOutcome> reply) override {
        if (password.empty())
            bus::post(EVT_USE_DEVICE, qualifiedAddress(address, connectionId));
        else
            bus::post(EVT_USE_DEVICE_WITH_PASSWORD, addressString(address, connectionId, password));
        records.setLink(&link);
        records.use(connectionId, address, std::move(reply), password.empty() ? nullptr : &password);
    }
    // Posts the release as the event it once was, for the tests that record
    // it, and hands it to the records.
    void stopUsingDevice(uint32_t address, uint16_t connectionId, ReplyTo<UseOutcome> reply) override {
        bus::post(EVT_STOP_USING_DEVICE, qualifiedAddress(address, connectionId));
        records.setLink(&link);
        records.stop(connectionId, address, std::move(reply));
    }
    UseLink* serverLink() override { return &link; }
    UseLinkRecorder link;

    ServerTable table;
    // Answers a waiting USE, as the application's records do; a test binds it.
    UseRecords records;
    bool driverAvailable = true;
    bool service = false;
    bool autoFind = true;
    bool deletesConfigAtExit = false;

private:
    Settings& settings_;
    ClientFacts& facts_;
    wxEvtHandler* const target;
    Reports reports{settings_, facts_, table};
};

}  // namespace kxtest
