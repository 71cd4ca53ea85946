// The system's own application logic: configuration, start-up, shutdown and
// the application's event handlers. ConsoleApplication joins it with the
// framework's console application, on which every event is queued.
#pragma once

#include <wx/cmdline.h>
#include <wx/event.h>
#include <wx/fileconf.h>

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/DelayedPoster.h"
#include "base/Application.h"
#include "base/Lifecycle.h"
#include "base/Mutex.h"
#include "base/WorkerThread.h"
#include "driver/ClientDriver.h"
#include "link/DriverQueue.h"
#include "ipc/CommandHost.h"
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
class PosixIPCServer;
class ClearableLog;
class InstanceLock;
struct ControlClientOptions;

class LocalApplication : public Application,
                         public CommandHost,
                         public DeviceUseHost,
                         public ShutdownChain,
                         public DriverHost {
public:
    using ShutdownStage = ::ShutdownStage;

    explicit LocalApplication(wxEvtHandler* app);
    ~LocalApplication() override;

    // ---- Application ----
    bool configWriteString(const wxString& key, const wxString& value) override EXCLUDES(configMutex);
    bool configWriteBool(const wxString& key, bool value) override EXCLUDES(configMutex);
    bool configWriteInt(const wxString& key, int value, bool flush = true) override EXCLUDES(configMutex);
    bool configReadString(const wxString& key, wxString& value) override EXCLUDES(configMutex);
    bool configReadString(const wxString& key, wxString& value, const wxString& def) override EXCLUDES(configMutex);
    wxString configReadString(const wxString& key, const wxString& def) override EXCLUDES(configMutex);
    bool configReadLong(const wxString& key, long& value, long def) override EXCLUDES(configMutex);
    long configReadLong(const wxString& key, long def) override EXCLUDES(configMutex);
    int configReadInt(const wxString& key, int def) override EXCLUDES(configMutex);
    bool configReadBool(const wxString& key, bool def) override EXCLUDES(configMutex);
    bool configReadStringUnexpanded(const wxString& key, wxString& value) override EXCLUDES(configMutex);
    bool configDeleteGroup(const wxString& group) override EXCLUDES(configMutex);
    wxString getConnectionIpAsString(unsigned connectionId) override;
    wxString getSslPeerInfoString(unsigned connectionId) override;
    wxString getLogPath() override { return logTarget; }
    bool hasCmdLineArg(const wxString&) override { return false; }

    // ---- command line and run modes ----
    void OnInitCmdLineImpl(wxCmdLineParser& parser);
    bool OnCmdLineParsedImpl(wxCmdLineParser& parser);
    // `baseOnInit` runs the framework's own command-line handling.
    bool OnInitImpl(bool (*baseOnInit)(LocalApplication&));
    void responseOutputter(const wxString& text);

    // ---- start-up and shutdown ----
    bool start();
    void initializeAndLoadConfig() EXCLUDES(configMutex);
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
    wxString passwordKeyFile() const override { return configPath.empty() ? wxString() : configPath + ".key"; }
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
    AutoUse& autoUse() { return autoUse_; }
    BindResults& bindResults() { return bindResults_; }
    DeviceUse& deviceUse() { return deviceUse_; }
    Reports& reports() { return reports_; }
    // Binds (or unbinds) the handlers of the device-use state on the bus.
    void bindDeviceHandlers(bool bind);
    // Drops the uses still waiting and refuses new ones: for shutdown.
    void stopDelayedUses() { autoUse_.stopDelayedUses(); }

    // ---- CommandHost ----
    Application& application() override { return *this; }
    bool isService() const override { return daemon; }
    bool autoFindDefault() const override { return autoFind; }
    void deleteConfigAtExit() override { deleteConfigOnExit = true; }
    wxString deviceListText() override { return reports_.deviceListText(); }
    wxString serverInfoText(const wxString& serverName) override { return reports_.serverInfoText(serverName); }
    wxString clientStateXml() override { return reports_.clientStateXml(); }
    std::optional<DeviceFacts> findDevice(uint32_t address, uint16_t connectionId) override;
    std::optional<uint16_t> connectionNamed(const wxString& hostname) override {
        return table_.connectionNamed(hostname);
    }

    // Run flags: the default of "/General/AutoFind", a deletion of the
    // configuration asked for by a command, and whether this is a service.
    bool autoFind = true;
    bool deleteConfigOnExit = false;
    bool daemon = false;

private:
    // Built in this order: each knows those before it.
    ServerTable table_;
    AutoUse autoUse_{*this, table_};
    BindResults bindResults_{*this, *this, table_, autoUse_};
    DeviceUse deviceUse_{*this, *this, table_, autoUse_, bindResults_};
    Reports reports_{*this, table_};

public:
    // Members, in the order the rest of the system knows them.
    std::unique_ptr<Controller> controller;
    std::unique_ptr<ConnectionManager> connectionManager;
    bool admin = false;
    bool preferIPv6 = false;
    bool traceMsgs = false;
    wxString logTarget;
    wxString configPath;
    wxString language;
    wxString redirectPath;
    std::unique_ptr<LinuxClientDriver> driver;
    // The driver as connections' protocol handlers reach it from their own
    // threads; set when the driver is created.
    std::atomic<DriverQueue*> clientDriverHandle{nullptr};
    std::unique_ptr<PosixIPCServer> ipcServer;
    // Held from the instance check until the command server has stopped.
    std::unique_ptr<InstanceLock> instanceLock;
    ClearableLog* logger = nullptr;  // owned by the framework once installed; may be null (system log)
    wxString controlCommand;
    wxEvtHandler* const app;

private:
    using Handler = void (LocalApplication::*)(wxThreadEvent&);
    struct Binding {
        int id;
        Handler handler;
    };
    static const Binding applicationBindings[];

    void bindEventHandlers();
    void unbindHandler(const Binding& binding);
    void installLogTarget();
    bool checkDriverAccess();
    bool startIPCServer();
    bool daemonize();
    // The option "t": one command to the running client, exit status from
    // its reply.
    void runControlCommand();
    // The instance check: true when this process is to be the client; false
    // when another instance answered (and was told what the check says) or
    // the check was stopped.
    bool becomeTheInstance();
    bool answeredByRunningInstance(const wxString& answer, const ControlClientOptions& options);
    void removePidFile();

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
    // Deletes an entry (and its group once empty) and writes the file.
    bool configDeleteEntry(const wxString& key) EXCLUDES(configMutex);
    // The power cycle's second step; stopped at cleanup.
    DelayedPoster delayedPosts;

private:
    // Receivers whose device-use logic is not in this client yet.
    void handlePendingFeature(wxThreadEvent& event);
    // Debug mode: switched on and off by one request; switching off extracts
    // the run's system-log lines.
    void onDebugMode(wxThreadEvent& event);
    void onDebugFinished(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);

    bool daemonised = false;  // this process is the forked daemon
    bool debugMode = false;
    wxString debugMarker;  // of the current or last debug run
    WorkerThread debugExtraction;  // copies a finished run's lines; stopped at cleanup
    ShutdownStage stage = ShutdownStage::Running;

private:
    Mutex configMutex ACQUIRED_AFTER(table_);
    std::unique_ptr<wxFileConfig> config GUARDED_BY(configMutex);
};
