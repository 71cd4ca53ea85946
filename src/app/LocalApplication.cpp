#include "app/LocalApplication.h"

#include <syslog.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstring>

#include "app/ConsoleController.h"
#include "app/LogTargets.h"
#include "base/Product.h"
#include "base/SettingKeys.h"
#include "discovery/LookupRegistry.h"
#include "driver/LinuxClientDriver.h"
#include "driver/VhciHost.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/LinkPayloads.h"
#include "ipc/IpcPaths.h"
#include "ipc/PosixIpcServer.h"
#include "link/ConnectionManager.h"
#include "os/System.h"
#include "resources/Catalogue.h"

// The application's own ids, bound in this order at start-up and all unbound
// by the last shutdown step.
const LocalApplication::Binding LocalApplication::applicationBindings[] = {
    {EVT_APP_EXIT_REQUEST, &LocalApplication::onQuitRequest},
    {EVT_APP_CLEANUP, &LocalApplication::handleShutdown},
    {EVT_TOGGLE_AUTOFIND, &LocalApplication::onToggleAutoFind},
    {EVT_TOGGLE_REVERSE_LOOKUP, &LocalApplication::onToggleReverseLookup},
    {EVT_TOGGLE_SSL_REVERSE_LOOKUP, &LocalApplication::onToggleSslReverseLookup},
    {EVT_APPLY_AUTOFIND, &LocalApplication::onApplyAutoFind},
    {EVT_START_DEBUG_MODE, nullptr, &DebugMode::onDebugMode},
    {EVT_DEBUG_FINISHED, nullptr, &DebugMode::onDebugFinished},
    {EVT_CUSTOM_COMMAND, &LocalApplication::onCustomCommand},
    {EVT_IGNORE_DEVICE, &LocalApplication::onIgnoreDevice},
    {EVT_USER_COMMAND, &LocalApplication::onTraceMessages},
    {EVT_GET_PASSWORD, &LocalApplication::handleSynchronousGetPassword},
    {EVT_EDIT_CLIENT_HOOK, &LocalApplication::onEditClientHook},
    {EVT_CUSTOM_DEVICE_EVENT, &LocalApplication::onCustomDeviceEvent},
    {EVT_DEVICE_RENAME, &LocalApplication::onDeviceRename},
    {EVT_POWER_CYCLE_PORT, &LocalApplication::onPortPowerControl},
    {EVT_INSTALL_SERVICE_EXIT, &LocalApplication::onInstallServiceBusy},
    {EVT_PORT_POWER_CONTROL_ACK, &LocalApplication::handlePortPowerControlAck},
    {EVT_APP_PING, &LocalApplication::onAppPing},
    {EVT_NO_OP_155, &LocalApplication::handleNoOp},
};

LocalApplication::LocalApplication(wxEvtHandler* app)
    : app(app),
      debug({[this] { return connectionManager ? connectionManager->connectionCount() : size_t{0}; },
             [this](const wxString& question) { askQuestion(question); }, [this] { return ensureDriver(); }}) {}

LocalApplication::~LocalApplication() {
    // The framework deletes its active log target, whose destructor unbinds
    // from the application. When it is still installed here (the framework
    // may clean up in either order), let it go while the application exists.
    if (!logger) return;
    wxLog* active = wxLog::SetActiveTarget(nullptr);
    if (active == logger) logger->detach();
    wxLog::SetActiveTarget(active);
}

wxString LocalApplication::getConnectionIpAsString(unsigned connectionId) {
    return connectionManager ? connectionManager->peerAddressOfConnection(static_cast<uint16_t>(connectionId))
                             : wxString();
}

wxString LocalApplication::getTlsPeerInfoString(unsigned connectionId) {
    return connectionManager ? connectionManager->peerCertificateOfConnection(static_cast<uint16_t>(connectionId))
                             : wxString();
}

wxString LocalApplication::peerCertificateFingerprint(uint16_t connectionId) {
    return connectionManager ? connectionManager->peerFingerprintOfConnection(connectionId) : wxString();
}

void LocalApplication::bindEventHandlers() {
    for (const Binding& b : applicationBindings) {
        if (b.debugHandler)
            subscription.add(app, b.id, b.debugHandler, &debug);
        else
            subscription.add(app, b.id, b.handler, this);
    }
    bindDeviceHandlers(true);
}

bool LocalApplication::OnInitImpl(bool (*baseOnInit)(LocalApplication&)) {
    if (!baseOnInit(*this)) return false;
    useOptions(cmdLine.options());

    if (!options.controlCommand.empty()) {
        cmdLine.runControlCommand();
        return false;
    }
    if (!cmdLine.becomeTheInstance()) return false;

    if (!daemon) return start();
    if (!cmdLine.daemonize()) {
        cmdLine.reportStart(false);
        return false;
    }
    const bool started = start();
    if (!started) cmdLine.removePidFile();
    cmdLine.reportStart(started);
    return started;
}

void LocalApplication::useOptions(const CommandLineOptions& given) {
    options = given;
    admin = given.admin;
    traceMsgs = given.traceMsgs;
    daemon = given.daemon;
    if (given.autoFindOff) autoFind = false;
}

void LocalApplication::installLogTarget() {
    wxLog* target;
    threadlog::Sink* sink;
    if (options.logTarget == "OSEventLog" || (options.logTarget.empty() && daemon)) {
        auto* system = new PosixEventLog;
        target = system;
        sink = system;
    } else if (!options.logTarget.empty()) {
        auto* file = new FileCustomLog(app, options.logTarget);
        logger = file;
        target = file;
        sink = file;
    } else {
        auto* memory = new MemoryCustomLog(app);
        logger = memory;
        target = memory;
        sink = memory;
    }
    delete wxLog::SetActiveTarget(target);
    // Workers write their records themselves: a busy main thread holds none.
    threadlog::setSink(sink);
}

bool LocalApplication::checkDriverAccess() {
    const auto tell = [this](const wxString& text) { cmdLine.tellStarter(text); };
    if (!vhciAccessible() && geteuid() != 0) {
        cmdLine.failStart("Please run with sudo");
        if (!preloadClientDriver(tell)) wxLogError("Error preloading client driver, %s", wxEmptyString);
        return false;
    }
    if (preloadClientDriver(tell)) return true;
    cmdLine.failStart(wxString::Format(
        "%s cannot start: the kernel's USB/IP host controller vhci_hcd is not there and could not be loaded (kernel "
        "option CONFIG_USBIP_VHCI_HCD, module vhci-hcd)",
        product::title));
    wxLogError("Error preloading client driver, %s", wxEmptyString);
    return false;
}

bool LocalApplication::startIpcServer() {
    // The instance check ran before the log was set up.
    for (const wxString& note : cmdLine.instanceNotes()) wxLogMessage("%s", note);
    ipcServer = std::make_unique<PosixIpcServer>(*this);
    ipcServer->bindEvents();
    if (ipcServer->start()) {
        wxLogMessage("IPC available at %s", IpcPaths.requestPath);
        return true;
    }
    ipcServer->stop();
    ipcServer.reset();
    return false;
}

bool LocalApplication::start() {
    bindEventHandlers();
    installLogTarget();
    wxLogMessage("%s %s starting (Compiled: %s %s)", product::title, product::version, __DATE__, __TIME__);
    if (IpcPaths.isAndroid)
        wxLogMessage("Android detected");
    else
        // The same text as the framework's description, without the helper
        // programs it starts for it.
        wxLogMessage("Client OS is %s", wxString::FromUTF8(os::systemDescription()));
    config.initializeAndLoadConfig(options.configPath);
    // Its hooks would run as root: a file another user can change is refused
    // as sudo refuses such a sudoers file.
    if (geteuid() == 0) {
        const wxString problem = config.unsafeForRoot();
        if (!problem.empty()) {
            cmdLine.failStart(problem);
            wxLogError("%s", problem);
            return false;
        }
    }
    // Said at once, not only when a change meets it.
    const wxString unwritable = config.cannotWrite();
    if (!unwritable.empty()) wxLogWarning("Settings changes will not be saved: %s", unwritable);
    setCurrentLanguage(!options.language.empty() ? options.language
                                                 : config.readString(settingkeys::language, "EN-US"));
    if (!autoFind) config.writeBool(settingkeys::autoFind, false);
    if (config.readBool(settingkeys::rdpMode, false)) wxLogMessage("RDP Mode");
    if (!admin) admin = config.readBool(settingkeys::adminMode, true);
    if (admin) wxLogMessage("Administrator mode");

    if (!checkDriverAccess()) return false;

    table_.setQualification(config.readBool(settingkeys::qualifyByName, false),
                            config.readBool(settingkeys::qualifyByInterface, false));

    if (!startIpcServer() && daemon) {
        const wxString text = wxString::Format("%s cannot be started", product::title);
        cmdLine.failStart(text);
        if (cmdLine.daemonised()) wxLogError("%s", text);
        return false;
    }

    controller = std::make_unique<ConsoleController>(app);
    if (daemon) wxLogMessage("%s is running as a service", product::title);

    auto manager = std::make_unique<ConnectionManager>(config, app, *this, &clientDriverHandle);
    const wxString caFile = config.readString(settingkeys::sslCaFile, wxEmptyString);
    if (!caFile.empty()) wxLogMessage("Using SSL CA File %s", caFile);
    manager->bindHandlers();
    ConnectionManager* const connections = manager.get();
    manager->createLookupServices(createLookupRegistry(
        config, app, options.preferIPv6, autoFind,
        [connections](const std::array<uint8_t, 16>& id) { return connections->hasTetherlyServer(id); }));
    manager->startAutoRefresh();
    useRecords_.setLink(manager->useLink());
    connectionManager = std::move(manager);

    controller->start();
    return true;
}

UseLink* LocalApplication::serverLink() { return connectionManager ? connectionManager->useLink() : nullptr; }

void LocalApplication::closeLocalRequests() {
    if (ipcServer) ipcServer->closeIntake();
}

void LocalApplication::askQuestion(const wxString& question) { wxLogMessage("%s -> defaulting to YES", question); }

bool LocalApplication::reachShutdownStage(ShutdownStage next) {
    using S = ShutdownStage;
    bool ready;
    switch (next) {
        case S::ExitRequested: ready = stage == S::Running; break;
        case S::DriverStopped: ready = stage == S::ExitRequested && driver; break;
        case S::ManagerShutdown: ready = stage == S::ExitRequested || stage == S::DriverStopped; break;
        case S::ManagerStopped: ready = stage == S::ManagerShutdown; break;
        case S::Cleanup: ready = stage == S::ManagerStopped; break;
        default: ready = false; break;
    }
    if (ready) stage = next;
    return ready;
}

void LocalApplication::onQuitRequest(wxThreadEvent& event) {
    AppExitRequestPayload request;
    if (!bus::extract(event, request, "onQuitRequest")) return;
    // A second request while the chain runs is harmless.
    if (!reachShutdownStage(ShutdownStage::ExitRequested)) return;
    // Waiting uses would only start what is being taken down.
    stopDelayedUses();
    // Nor is what servers sent and the client has not handled yet needed:
    // their events are skipped, so the steps below do not wait behind them.
    if (connectionManager) connectionManager->dropReceived();
    // The console has no client driver yet, so no device can be in use here.
    bus::post(driver ? EVT_STOP_DRIVER : EVT_CONNECTION_MANAGER_SHUTDOWN);
}

void LocalApplication::handleShutdown(wxThreadEvent&) {
    if (!reachShutdownStage(ShutdownStage::Cleanup)) return;
    stopDelayedUses();
    subscription.reset();
    bindDeviceHandlers(false);
    delayedPosts.stop();
    debug.stop();
    if (ipcServer) {
        ipcServer->stop();
        ipcServer.reset();
    }
    cmdLine.releaseInstance();  // after the server's files are gone
    if (controller) {
        controller->stop();
        controller.reset();
    }
    clientDriverHandle.store(nullptr);  // connections have stopped; nothing reaches for it now
    driver.reset();
    useRecords_.setLink(nullptr);
    connectionManager.reset();
    config.close(deleteConfigOnExit);
    cmdLine.removePidFile();
    // Both modes leave through the main loop so every owner is destroyed in
    // order; the exit status is 0 either way.
    if (wxTheApp) wxTheApp->ExitMainLoop();
}

void LocalApplication::handleNoOp(wxThreadEvent&) {}

void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& event) {
    GetPasswordPayload request;
    if (!bus::extract(event, request, "handleSynchronousGetPassword")) return;
    // A console has nobody to ask: the waiting thread goes on without one.
    wxLogMessage("Unable to get password with no GUI");
    request.reply.answer(wxString());
}

void LocalApplication::toggleLookup(const char* key, const char* lookupName) {
    const bool wasOn = config.readBool(key, false);
    config.writeBool(key, !wasOn);
    LookupStateControlEvent control;
    control.name = lookupName;
    control.action = wasOn ? 1 : 0;  // stop what ran, start what did not
    bus::post(EVT_LOOKUP_STATE_CONTROL, control);
}

void LocalApplication::onToggleReverseLookup(wxThreadEvent&) { toggleLookup(settingkeys::reverseLookup, "Reverse"); }

void LocalApplication::onToggleSslReverseLookup(wxThreadEvent&) {
    toggleLookup(settingkeys::sslReverseLookup, "SSLReverse");
}

bool LocalApplication::mayReleaseAnyDevice() const { return admin || daemon; }
