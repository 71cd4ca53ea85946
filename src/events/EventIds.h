// Application-wide event numbers. Every wxThreadEvent on the bus carries one
// of these as its id; the numbers are part of the local command interface
// ("EVT" names the event by number), so they never change. Each id says its
// payload, who posts it ("scripts": only the EVT command) and who listens
// ("nobody": a notice the console client does not show). The requests for
// one connection are heard by ConnectionRequests alone, which calls the
// handler of the connection they name.
#pragma once

enum EventId : int {
    // clang-format off
    EVT_PORT_POWER_CONTROL                 =   1,  // PortPowerControlPayload
                                                   //   from LocalApplicationDevices; to ConnectionRequests
    EVT_SET_SERVER_CUSTOM_EVENT            =   2,  // AddressConnIdStringPayload
                                                   //   from LocalApplicationDevices; to ConnectionRequests
    EVT_EDIT_CLIENT_HOOK                   =   3,  // AddressConnIdStringPayload
                                                   //   from LocalApplicationDevices; to LocalApplication
    EVT_DEBUG_FINISHED                     =   4,  // none
                                                   //   from DebugMode; to DebugMode
    EVT_START_DEBUG_MODE                   =   5,  // none
                                                   //   from scripts; to DebugMode
    EVT_SET_DRIVER_DEBUG_LEVEL             =   6,  // SetDebugLevelPayload
                                                   //   from DebugMode; to ClientDriver
    EVT_SET_SERVER_DEBUG_LEVEL             =   7,  // SetDebugLevelPayload
                                                   //   from scripts; to ConnectionEvents, for every connection
    EVT_SET_STATUS_TEXT                    =   8,  // string
                                                   //   from LiteLookupService; to nobody (console)
    EVT_APPLY_AUTOFIND                     =  10,  // none
                                                   //   from scripts; to LocalApplication
    EVT_LOOKUP_STATE_CHANGE                =  12,  // LookupStateChangePayload
                                                   //   from LookupService; to ConnectionManager
    EVT_REFRESH_LOOKUPS                    =  13,  // none
                                                   //   from ConnectionManager; to ConnectionManager
    EVT_CONNECTION_STATE                   =  14,  // ConnectionEvent
                                                   //   from Connection; to ClientDriver, ConnectionManager, DeviceUse, UseRecords
    EVT_DEVICE_EVENT                       =  15,  // DeviceEvent
                                                   //   from ProtocolHandler; to ConnectionRequests, DeviceUse, IpcServer, UseRecords
    EVT_PERFORM_USE_DEVICE                 =  16,  // QualifiedAddressPayload
                                                   //   from scripts; to UseRecords (which calls the connection)
    EVT_PERFORM_STOP_USING_DEVICE          =  17,  // QualifiedAddressPayload
                                                   //   from LinuxClientDriver, scripts; to UseRecords (which calls the connection)
    EVT_RENAME_SERVER                      =  18,  // RenameServerPayload
                                                   //   from scripts; to ConnectionRequests
    EVT_LOOKUP_STATE_CONTROL               =  20,  // LookupStateControlEvent
                                                   //   from CommandInterpreter, ConnectionManager, LocalApplication; to LookupService
    EVT_ADD_MANUAL_HUB                     =  21,  // HostPortPayload
                                                   //   from CommandInterpreter; to ManualLookupService
    EVT_REMOVE_MANUAL_HUB                  =  22,  // HostPortPayload
                                                   //   from CommandInterpreter; to ConnectionManager, ManualLookupService
    EVT_ADD_TETHERLY_HUB                   =  23,  // StringPayload
                                                   //   from CommandInterpreter; to TetherlyLookupService
    EVT_REMOVE_TETHERLY_HUB                =  24,  // StringPayload
                                                   //   from CommandInterpreter, TetherlyLookupService; to TetherlyLookupService
    EVT_SET_DEVICE_NICKNAME                =  25,  // SetDeviceNicknamePayload
                                                   //   from LocalApplicationDevices; to ConnectionRequests
    EVT_DEVICE_RENAME                      =  26,  // AddressConnIdStringPayload
                                                   //   from CommandInterpreter; to LocalApplication
    EVT_SHOW_COALESCABLE_MESSAGE           =  27,  // MessageBoxEvent
                                                   //   from BindResults, ProtocolHandler, UseRecords; to ConsoleController
    EVT_SHOW_MESSAGE                       =  28,  // MessageBoxEvent
                                                   //   from DebugMode, LinuxClientDriver, LocalApplication, LogTargets, ProtocolHandler; to ConsoleController
    EVT_APP_EXIT_REQUEST                   =  29,  // AppExitRequestPayload
                                                   //   from CommandInterpreter, ConsoleApplication, LocalApplicationDevices; to LocalApplication
    EVT_CLOSE_CONNECTION                   =  31,  // extra long
                                                   //   from Connection, ConnectionManager; to ConnectionEvents
    EVT_CONNECTION_MANAGER_SHUTDOWN        =  32,  // none
                                                   //   from ClientDriver, LocalApplication; to ConnectionManager
    EVT_CONNECTION_MANAGER_STOPPED         =  33,  // none
                                                   //   from ConnectionManager; to ConnectionManager
    EVT_APP_CLEANUP                        =  34,  // none
                                                   //   from ConnectionManager; to LocalApplication
    EVT_STOP_DRIVER                        =  35,  // none
                                                   //   from LocalApplication; to ClientDriver
    EVT_SHOW                               =  37,  // none
                                                   //   from CommandInterpreter; to nobody (console)
    EVT_SERVER_CONFIG_CHANGED              =  38,  // ServerConfigChangedEvent
                                                   //   from ProtocolHandler; to ConnectionEvents
    EVT_LOG_ITEM                           =  39,  // LogItemEvent
                                                   //   from LogTargets; to LogTargets
    EVT_CLEAR_LOG                          =  42,  // none
                                                   //   from CommandInterpreter; to LogTargets
    EVT_LOG_CLEARED                        =  43,  // none
                                                   //   from LogTargets; to nobody (console)
    EVT_BIND_ACK                           =  45,  // BindAckEvent
                                                   //   from UseRecords; to DeviceUse
    EVT_UNBIND_ACK                         =  46,  // UnbindAckEvent
                                                   //   from UseRecords; to DeviceUse
    EVT_TOGGLE_AUTOFIND                    =  47,  // none
                                                   //   from CommandInterpreter; to LocalApplication
    EVT_TOGGLE_AUTO_USE_ALL                =  48,  // none
                                                   //   from CommandInterpreter; to AutoUse
    EVT_TOGGLE_AUTO_USE_HUB                =  49,  // ToggleAutoUsePayload
                                                   //   from AutoUse; to AutoUse
    EVT_TOGGLE_AUTO_USE_DEVICE_PORT        =  50,  // ToggleAutoUsePayload
                                                   //   from AutoUse; to AutoUse
    EVT_TOGGLE_AUTO_USE_DEVICE             =  51,  // ToggleAutoUsePayload
                                                   //   from AutoUse; to AutoUse
    EVT_TOGGLE_AUTO_USE_PORT               =  52,  // ToggleAutoUsePayload
                                                   //   from AutoUse; to AutoUse
    EVT_AUTO_USE_DEVICE_PORT               =  53,  // QualifiedAddressPayload
                                                   //   from CommandInterpreter; to AutoUse
    EVT_AUTO_USE_DEVICE                    =  54,  // QualifiedAddressPayload
                                                   //   from CommandInterpreter; to AutoUse
    EVT_AUTO_USE_HUB                       =  55,  // string (server name)
                                                   //   from CommandInterpreter; to AutoUse
    EVT_AUTO_USE_PORT                      =  56,  // QualifiedAddressPayload
                                                   //   from CommandInterpreter; to AutoUse
    EVT_USE_DEVICE                         =  57,  // QualifiedAddressPayload
                                                   //   from AutoUse (a held-back use due), ProtocolHandler, scripts; to DeviceUse (USE and rules call it)
    EVT_STOP_USING_DEVICE                  =  58,  // QualifiedAddressPayload
                                                   //   from CommandInterpreter; to DeviceUse
    EVT_TOGGLE_REVERSE_LOOKUP              =  59,  // none
                                                   //   from CommandInterpreter; to LocalApplication
    EVT_TOGGLE_SSL_REVERSE_LOOKUP          =  60,  // none
                                                   //   from CommandInterpreter; to LocalApplication
    EVT_DISCONNECT_ALL                     =  61,  // none
                                                   //   from scripts; to ConnectionManager
    EVT_CUSTOM_COMMAND                     =  62,  // StringPayload
                                                   //   from CommandInterpreter; to LocalApplication
    EVT_DRIVER_COMMAND                     =  63,  // string
                                                   //   from LocalApplicationDevices, scripts; heard by nobody:
                                                   //   CUSTOM COMMAND DRIVER,... only starts the driver
    EVT_START_SERVER_ADMIN                 =  64,  // extra long (connection id)
                                                   //   from scripts; to ConnectionRequests
    EVT_SERVER_ADMIN_STARTED               =  65,  // StartServerAdminPayload
                                                   //   from ProtocolHandler; to nobody (console)
    EVT_REMOTE_EXEC_REQUEST                =  66,  // EncryptedRequest
                                                   //   from scripts; to ConnectionRequests
    EVT_REMOTE_EXEC_RESPONSE               =  67,  // RemoteExecResponse
                                                   //   from ProtocolHandler; to nobody (console)
    EVT_SEND_ENCRYPTED_REQUEST             =  70,  // EncryptedRequest
                                                   //   from scripts; to ConnectionRequests
    EVT_BIND_QUEUED                        =  71,  // QualifiedAddressPayload
                                                   //   from UseRecords; to AutoUse
    EVT_IGNORE_DEVICE                      =  72,  // IgnoreDevicePayload
                                                   //   from scripts; to LocalApplication
    EVT_SEND_IGNORE_DEVICE                 =  73,  // IgnoreDevicePayload
                                                   //   from LocalApplicationDevices; to ConnectionRequests
    EVT_ADD_REVERSE_CLIENT                 =  74,  // ReversePayload
                                                   //   from CommandInterpreter; to ConnectionRequests
    EVT_REMOVE_REVERSE_CLIENT              =  75,  // ReversePayload
                                                   //   from CommandInterpreter; to ConnectionRequests
    EVT_LIST_REVERSE_CLIENTS               =  76,  // StringPayload (server serial)
                                                   //   from CommandInterpreter; to ConnectionRequests
    EVT_LIST_REVERSE_CLIENTS_ACK           =  77,  // ListReverseClientsAckPayload
                                                   //   from ProtocolHandler; to IpcServer
    EVT_USER_COMMAND                       =  78,  // string
                                                   //   from LocalApplicationDevices; to LocalApplication
    EVT_REQUEST_DEVICE_PASSWORD            =  79,  // RequestDevicePasswordPayload
                                                   //   from BindResults; to nobody (console)
    EVT_USE_DEVICE_WITH_PASSWORD           =  80,  // AddressConnIdStringPayload
                                                   //   from scripts; to UseRecords (which calls the connection)
    EVT_PRESAVE_DEVICE_PASSWORD            =  81,  // AddressConnIdStringPayload
                                                   //   from BindResults; to BindResults
    EVT_GET_PASSWORD                       =  82,  // GetPasswordPayload
                                                   //   from TlsStream; to LocalApplication
    EVT_CUSTOM_DEVICE_EVENT                =  83,  // AddressConnIdStringPayload
                                                   //   from CommandInterpreter; to LocalApplication
    EVT_RENAME_SERVER_BY_HOST_PORT         =  84,  // RenameServerByHostnamePortEvent
                                                   //   from CommandInterpreter; to ConnectionRequests
    EVT_CLEAR_AUTO_USE                     =  85,  // ClearAutoUsePayload
                                                   //   from CommandInterpreter; to AutoUse
    EVT_STOP_USING_ALL                     =  86,  // StringPayload (server name or empty)
                                                   //   from CommandInterpreter; to DeviceUse
    EVT_STOP_USING_ALL_LOCAL               =  87,  // none
                                                   //   from CommandInterpreter; to DeviceUse
    EVT_POWER_CYCLE_PORT                   =  88,  // QualifiedAddressPayload
                                                   //   from LocalApplicationDevices; to LocalApplication
    EVT_INSTALL_SERVICE_EXIT               =  89,  // none
                                                   //   from scripts; to LocalApplication
    EVT_IPC_REQUEST                        =  90,  // IpcRequestPayload
                                                   //   from IpcServer; to IpcServer
    EVT_BIND_PROTOCOL_HANDLER              =  91,  // extra long (connection id)
                                                   //   from Connection; to ConnectionEvents
    EVT_TETHERLY_CONNECTION_AVAILABLE      =  93,  // TetherlyRendezvousConnectionAvailablePayload
                                                   //   from TetherlyLookupService; to TetherlyLookupService
    EVT_TOGGLE_TETHERLY                    =  94,  // ToggleTetherlyPayload
                                                   //   from scripts; to ConnectionRequests
    EVT_RERUN_MANUAL_LOOKUP                =  95,  // none
                                                   //   from ManualLookupService; to ManualLookupService
    EVT_SERVER_BARE_REQUEST                = 101,  // AddressConnIdStringPayload
                                                   //   from scripts; to ConnectionRequests
    EVT_SERVER_TEXT_REPLY                  = 102,  // string
                                                   //   from ProtocolHandler; to nobody (console)
    EVT_SERVER_TEXT_REQUEST                = 103,  // AddressConnIdStringPayload
                                                   //   from scripts; to ConnectionRequests
    EVT_OS_SERIAL_PORT_ADDED               = 104,  // OsDeviceAddedPayload
                                                   //   from KernelMonitor; to ClientDriver
    EVT_OS_SERIAL_PORT_BOUND               = 105,  // OsDeviceBoundEventPayload
                                                   //   from ClientDriver; to DeviceUse
    EVT_SERVER_DEVICE_REQUEST              = 106,  // AddressConnIdStringPayload
                                                   //   from scripts; to ConnectionRequests
    EVT_SERVER_DEVICE_TIME_64              = 107,  // QualifiedAddressTimePayload
                                                   //   from ProtocolHandler; to nobody (console)
    EVT_BLOCK_NEW_CONNECTIONS              = 108,  // none
                                                   //   from scripts; to ConnectionManager
    EVT_ALLOW_NEW_CONNECTIONS              = 109,  // none
                                                   //   from scripts; to ConnectionManager
    EVT_CLAIM_PORT                         = 110,  // QualifiedAddressPayload
                                                   //   from LocalApplicationDevices; to ConnectionRequests
    EVT_RELEASE_PORT                       = 111,  // QualifiedAddressPayload
                                                   //   from LocalApplicationDevices; to ConnectionRequests
    EVT_OS_VIDEO_DEVICE_ADDED              = 112,  // OsDeviceAddedPayload
                                                   //   from KernelMonitor; to ClientDriver
    EVT_OS_VIDEO_DEVICE_BOUND              = 113,  // OsDeviceBoundEventPayload
                                                   //   from ClientDriver; to nobody (console)
    EVT_OS_DEVICE_ADDED_114                = 114,  // OsDeviceAddedPayload
                                                   //   from scripts; to ClientDriver
    EVT_OS_DEVICE_BOUND_115                = 115,  // OsDeviceBoundEventPayload
                                                   //   from ClientDriver; to nobody (console)
    EVT_OS_DEVICE_ADDED_117                = 117,  // OsDeviceAddedPayload
                                                   //   from scripts; to ClientDriver
    EVT_OS_DEVICE_BOUND_118                = 118,  // OsDeviceBoundEventPayload
                                                   //   from ClientDriver; to nobody (console)
    EVT_PORT_POWER_CONTROL_ACK             = 126,  // PortPowerControlAckPayload
                                                   //   from ProtocolHandler; to LocalApplication
    EVT_OS_DEVICE_ADDED_128                = 128,  // OsDeviceAddedPayload
                                                   //   from scripts; to ClientDriver
    EVT_OS_DEVICE_BOUND_129                = 129,  // OsDeviceBoundEventPayload
                                                   //   from ClientDriver; to nobody (console)
    EVT_OS_SOUND_CAPTURE_ADDED             = 131,  // OsDeviceAddedPayload
                                                   //   from KernelMonitor; to ClientDriver
    EVT_OS_SOUND_CAPTURE_BOUND             = 132,  // OsDeviceBoundEventPayload
                                                   //   from ClientDriver; to nobody (console)
    EVT_APP_PING                           = 142,  // none (event object = the asker)
                                                   //   from scripts; to LocalApplication
    EVT_APP_PONG                           = 143,  // none (event object = the application)
                                                   //   from LocalApplication; to the asker
    EVT_SERVER_ADDRESS_REQUEST             = 145,  // QualifiedAddressPayload
                                                   //   from scripts; to ConnectionRequests
    EVT_SERVER_DEVICE_TIME_32              = 146,  // QualifiedAddressTimePayload
                                                   //   from ProtocolHandler; to nobody (console)
    EVT_AUTOPROBE_OFF                      = 147,  // QualifiedAddressPayload
                                                   //   from LocalApplicationDevices; to ConnectionRequests
    EVT_AUTOPROBE_ON                       = 148,  // QualifiedAddressPayload
                                                   //   from LocalApplicationDevices; to ConnectionRequests
    EVT_ABORT_AUTOFIND_QUERY               = 151,  // none
                                                   //   from LiteLookupService; to LiteLookupService
    EVT_GET_AVAILABLE_GADGETS              = 152,  // QualifiedAddressPayload
                                                   //   from scripts; to ConnectionRequests
    EVT_AVAILABLE_GADGETS                  = 153,  // AvailableGadgetsPayload
                                                   //   from ProtocolHandler; to nobody (console)
    EVT_SEND_TO_GADGET                     = 154,  // SendToGadgetPayload
                                                   //   from scripts; to ConnectionRequests
    EVT_NO_OP_155                          = 155,  // none
                                                   //   from scripts; to LocalApplication
    EVT_DEVICE_ATTACH_RESULT               = 156,  // AddressConnIdStringPayload (failure, or empty)
                                                   //   from LinuxClientDriver; to UseRecords
    EVT_BIND_ANSWER                        = 157,  // DeviceAnswerEvent (the server's status, as sent)
                                                   //   from ProtocolHandler; to UseRecords
    EVT_UNBIND_ANSWER                      = 158,  // DeviceAnswerEvent (the server's status, as sent)
                                                   //   from ProtocolHandler; to UseRecords
    EVT_USE_GIVEN_UP                       = 161,  // QualifiedAddressPayload
                                                   //   from IpcServer; to UseRecords
    // clang-format on
};
