// GET CLIENT STATE of a full table: the document the interpreter writes on
// the main thread, where every other local request and server event waits
// for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <wx/init.h>

#include <memory>
#include <string>

#include "base/ClientFacts.h"
#include "base/Configuration.h"
#include "events/LinkPayloads.h"
#include "state/Reports.h"
#include "state/ServerTable.h"

namespace {

// Answers every connection with one fixed IP and leaves the TLS info and log path empty, so the
// report can be built without real connections.
class NoFacts : public ClientFacts {
public:
    wxString getConnectionIpAsString(unsigned) override { return "192.168.1.20"; }
    wxString getTlsPeerInfoString(unsigned) override { return wxString(); }
    wxString getLogPath() override { return wxString(); }
};

// `servers` servers sharing ServerTable::maxDevices devices, with a few
// auto-use rules set, as a site would have them.
void fillTable(ServerTable& table, Settings& settings, unsigned servers) {
    // Integer division: any remainder of maxDevices over `servers` is dropped, and if `servers`
    // exceeds maxDevices each server gets no devices.
    const unsigned perServer = static_cast<unsigned>(ServerTable::maxDevices) / servers;
    // Held for the whole fill, so every connection and device list is changed under the table's
    // lock.
    ServerTable::Lock lock(table);
    for (unsigned s = 0; s < servers; ++s) {
        ConnectionEvent info;
        info.connectionId = static_cast<uint16_t>(s + 1);
        info.serverName = wxString::Format("server-%u", s);
        info.serverSerial = wxString::Format("SERIAL%u", s);
        info.hostname = "lab.local";
        info.host = "192.168.1.20";
        info.port = 7575;
        info.state = 3;
        table.applyConnectionState(info);
        // Devices are appended straight to the entry that applyConnectionState just created for
        // this id.
        ConnectionState& entry = *table.findConnection(info.connectionId);
        for (unsigned d = 0; d < perServer; ++d) {
            DeviceEvent device;
            device.connectionId = info.connectionId;
            device.address = d + 1;
            device.state = 1;
            device.vendor = "Acme";
            device.product = wxString::Format("Widget %u", d);
            device.idVendor = 0x1234;
            device.idProduct = static_cast<uint16_t>(d);
            device.serverSerial = info.serverSerial;
            device.serverName = info.serverName;
            entry.devices.push_back(device);
        }
        // Only odd-numbered servers get an auto-share setting, keyed by server name; for example,
        // s = 1 writes /AutoShare/server-1.3.
        if (s % 2) settings.writeString(wxString::Format("/AutoShare/server-%u.%u", s, 3u), "1");
    }
}

void BM_ClientStateFullTable(benchmark::State& state) {
    wxInitializer framework;  // the settings file finds its paths through it
    // mkdtemp fills in the XXXXXX in place; if it fails, the benchmark is skipped.
    char dir[] = "/tmp/kxbenchXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string file = std::string(dir) + "/client.ini";
    {
        Configuration settings;
        settings.initializeAndLoadConfig(file);
        NoFacts facts;
        ServerTable table;
        fillTable(table, settings, static_cast<unsigned>(state.range(0)));
        Reports reports(settings, facts, table);
        size_t bytes = 0;
        for (auto _ : state) {
            // Each iteration builds the whole document; only the last size is kept, for the bytes
            // counter.
            const std::string xml = reports.clientStateXml();
            bytes = xml.size();
            benchmark::DoNotOptimize(bytes);
        }
        state.counters["bytes"] = static_cast<double>(bytes);
        settings.close(true);
    }
    unlink(file.c_str());
    rmdir(dir);
}
// The argument is the server count: 1, 16 or 256 servers share the same device total.
BENCHMARK(BM_ClientStateFullTable)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
