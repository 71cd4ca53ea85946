// The system's own application logic: start-up, shutdown and the table of
// which event id goes to which handler, composed of the configuration, the
// command line with its run modes and debug mode. ConsoleApplication joins it
// with the framework's console application, on which every event is queued.
#pragma once

#include <wx/cmdline.h>
#include <wx/event.h>

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "app/CommandLine.h"
#include "app/DebugMode.h"
#include "base/ClientFacts.h"
#include "base/Configuration.h"
#include "base/DelayedPoster.h"
#include "base/Lifecycle.h"
#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "driver/ClientDriver.h"
#include "ipc/CommandHost.h"
#include "link/DriverQueue.h"
#include "state/AutoUse.h"
#include "state/BindResults.h"
#include "state/DeviceUse.h"
#include "state/DeviceUseHost.h"
#include "state/Reports.h"
#include "state/ServerTable.h"

class Controller;
class ConnectionManager;
class ClientDriver;
class LinuxClientDriver;
class PosixIpcServer;
class ClearableLog;

class LocalApplication : public ClientFacts,
                         public CommandHost,
                         public DeviceUseHost,
                         public ShutdownChain,
                         public DriverHost {
public:
    using ShutdownStage = ::ShutdownStage;

    explicit LocalApplication(wxEvtHandler* app);
    ~LocalApplication() override;

    // ---- the settings file and facts about the client ----
    Settings& settings() override { return config; }
    ClientFacts& facts() override { return *this; }
    wxString getConnectionIpAsString(unsigned connectionId) override;
    wxString getTlsPeerInfoString(unsigned connectionId) override;
    wxString getLogPath() override { return options.logTarget; }
    // Opens the configuration file: start-up passes the option "c".
    void initializeAndLoadConfig(const wxString& requestedPath) { config.initializeAndLoadConfig(requestedPath); }

    // ---- command line and run modes ----
    // The framework's parser fills it before OnInitImpl runs.
    CommandLine& commandLine() { return cmdLine; }
    // `baseOnInit` runs the framework's own command-line handling; the
    // parsed options are then used, and the run mode they select is run.
    bool OnInitImpl(bool (*baseOnInit)(LocalApplication&));
    // Takes the paths and run flags of a command line for this run.
    void useOptions(const CommandLineOptions& given);
    bool prefersIPv6() const { return options.preferIPv6; }

    // ---- start-up and shutdown ----
    bool start();
    // A stop signal came (main thread): local requests queued before it, and
    // any later, are answered that the client is going rather than run.
    void closeLocalRequests();
    void askQuestion(const wxString& question);
    bool reachShutdownStage(ShutdownStage stage) override;
    ShutdownStage shutdownStage() const override { return stage; }

    wxEvtHandler* eventTarget() const override { return app; }

    // ---- device use and the client driver ----
    // Creates and starts the driver unless one exists; false (and the user
    // told) when it cannot start.
    bool ensureDriver() override;
    bool mayReleaseAnyDevice() const override;
    // Beside the configuration file, in a file of its own.
    wxString passwordKeyFile() const override {
        const wxString path = config.path();
        return path.empty() ? wxString() : path + ".key";
    }
    wxString peerCertificateFingerprint(uint16_t connectionId) override;
    bool sendToServer(uint16_t connectionId, MessageBuffer message) override;
    bool serverVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) override;
    wxString serverSerial(uint16_t connectionId) override;
    bool traceDriverMessages() const override { return traceMsgs; }
    void driverResponse(const wxString& text) override { responseOutputter(text); }
    bool describeBoundDevice(uint16_t connectionId, uint32_t address, OsDeviceBoundEventPayload& answer) override;
    ShutdownChain& driverShutdownChain() override { return *this; }

    // The device-use state this application holds.
    ServerTable& serverTable() { return table_; }
    DeviceUse& deviceUse() { return deviceUse_; }
    UseRecords& useRecords() { return useRecords_; }
    // Binds (or unbinds) the handlers of the device-use state on the bus.
    void bindDeviceHandlers(bool bind);
    // Drops the uses still waiting and refuses new ones: for shutdown.
    void stopDelayedUses() { autoUse_.stopDelayedUses(); }

    // ---- CommandHost ----
    bool isService() const override { return daemon; }
    bool autoFindDefault() const override { return autoFind; }
    void deleteConfigAtExit() override { deleteConfigOnExit = true; }
    wxString deviceListText() override { return reports_.deviceListText(); }
    wxString serverInfoText(const wxString& serverName) override { return reports_.serverInfoText(serverName); }
    std::string clientStateXml() override { return reports_.clientStateXml(); }
    std::optional<DeviceFacts> findDevice(uint32_t address, uint16_t connectionId) override;
    std::optional<uint16_t> connectionNamed(const wxString& hostname) override {
        return table_.connectionNamed(hostname);
    }
    bool anyServer(const std::function<bool(const ConnectionEvent&)>& test) override { return table_.anyServer(test); }
    void useDevice(uint32_t address, uint16_t connectionId, const wxString& password,
                   ReplyTo<UseOutcome> reply) override {
        deviceUse_.use(connectionId, address, std::move(reply), password.empty() ? nullptr : &password);
    }
    void stopUsingDevice(uint32_t address, uint16_t connectionId, ReplyTo<UseOutcome> reply) override {
        deviceUse_.stop(connectionId, address, std::move(reply));
    }
    UseLink* serverLink() override;

private:
    // Run flags: the default of "/General/AutoFind", a deletion of the
    // configuration asked for by a command, and whether this is a service.
    bool autoFind = true;
    bool deleteConfigOnExit = false;
    bool daemon = false;

    // Built in this order: each knows those before it.
    Configuration config;
    ServerTable table_;
    AutoUse autoUse_{config, table_};
    BindResults bindResults_{config, *this, table_, autoUse_};
    UseRecords useRecords_{&autoUse_};
    DeviceUse deviceUse_{config, *this, table_, autoUse_, bindResults_, useRecords_};
    Reports reports_{config, *this, table_};

    using Handler = void (LocalApplication::*)(wxThreadEvent&);
    using DebugHandler = void (DebugMode::*)(wxThreadEvent&);
    // One of the two handlers is set.
    struct Binding {
        int id;
        Handler handler;
        DebugHandler debugHandler = nullptr;
    };
    static const Binding applicationBindings[];

    void bindEventHandlers();
    // The handlers bindEventHandlers binds, until the shutdown's last step.
    bus::Subscription subscription;
    void installLogTarget();
    bool checkDriverAccess();
    bool startIpcServer();
    void responseOutputter(const wxString& text) const { cmdLine.responseOutputter(text); }

    // Handlers of the application's own ids.
    void onQuitRequest(wxThreadEvent& event);
    void handleShutdown(wxThreadEvent& event);
    void handleNoOp(wxThreadEvent& event);
    // Flip a lookup's setting and start or stop the lookup to match.
    void onToggleReverseLookup(wxThreadEvent& event);
    void onToggleSslReverseLookup(wxThreadEvent& event);
    void toggleLookup(const char* key, const char* lookupName);

public:
    // Further device and server handlers (LocalApplicationDevices.cpp).
    void onToggleAutoFind(wxThreadEvent& event);
    void onApplyAutoFind(wxThreadEvent& event);
    void onPortPowerControl(wxThreadEvent& event);
    void handlePortPowerControlAck(wxThreadEvent& event);
    void onCustomDeviceEvent(wxThreadEvent& event) EXCLUDES(table_);
    void onEditClientHook(wxThreadEvent& event) EXCLUDES(table_);
    void onDeviceRename(wxThreadEvent& event) EXCLUDES(table_);
    void onIgnoreDevice(wxThreadEvent& event);
    void onAppPing(wxThreadEvent& event);
    void onInstallServiceBusy(wxThreadEvent& event);
    void onTraceMessages(wxThreadEvent& event);
    void onCustomCommand(wxThreadEvent& event);
    // The power cycle's second step; stopped at cleanup.
    DelayedPoster delayedPosts;

private:
    // A receiver whose device-use logic is not in this client yet.
    void handleSynchronousGetPassword(wxThreadEvent& event);

    // Made by start (the driver on first need) and released by the shutdown.
    std::unique_ptr<Controller> controller;
    std::unique_ptr<ConnectionManager> connectionManager;
    std::unique_ptr<LinuxClientDriver> driver;
    // The driver for connections' threads; set when the driver is created.
    std::atomic<DriverQueue*> clientDriverHandle{nullptr};
    std::unique_ptr<PosixIpcServer> ipcServer;
    ClearableLog* logger = nullptr;  // owned by the framework once installed; may be null (system log)
    wxEvtHandler* const app;

    CommandLine cmdLine;
    CommandLineOptions options;  // those of this run
    bool admin = false;          // the switch "a", else "/General/AdminMode"
    bool traceMsgs = false;      // the hidden switch "m", then the user command
    DebugMode debug;             // its extraction is stopped at cleanup
    ShutdownStage stage = ShutdownStage::Running;
};
