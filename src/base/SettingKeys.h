// The names of the client's settings, as the settings file stores them.
// Keys that carry a text a server chose are built by state/ConfigKeys.
#pragma once

namespace settingkeys {

// ---- General ----
// Whether DNS-SD browsing finds servers on the local network.
constexpr const char* autoFind = "/General/AutoFind";
// Whether DNS-SD queries go out from the mDNS port, so that answers may come
// by multicast.
constexpr const char* autoFindMulticastResponse = "/General/AutoFindMulticastResponse";
// Seconds one DNS-SD browse waits for answers.
constexpr const char* bonjourLookupTimeout = "/General/BonjourLookupTimeout";
// Seconds between lookup refreshes.
constexpr const char* autoRefreshLookupPeriod = "/General/AutoRefreshLookupPeriod";
// Whether devices that this client does not hold may be released.
constexpr const char* adminMode = "/General/AdminMode";
// Whether a server may ask this client to use one of its devices.
constexpr const char* allowServerUseRequests = "/General/AllowServerUseRequests";
// Seconds an auto-use waits before it is asked for.
constexpr const char* autoUseDelaySec = "/General/AutoUseDelaySec";
// Seconds before an auto-use the server refused is asked for again.
constexpr const char* retryAutoUseDelaySec = "/General/RetryAutoUseDelaySec";
// The name this client gives servers when it logs in.
constexpr const char* clientId = "/General/ClientId";
// The group allowed to send local commands.
constexpr const char* ipcGroup = "/General/IpcGroup";
// Seconds a local caller has to read its reply before it is cut.
constexpr const char* ipcReplyTimeout = "/General/IpcReplyTimeout";
// The language of the message catalogue.
constexpr const char* language = "/General/Language";
// The saved server passwords, encrypted.
constexpr const char* presavedPasswords = "/General/PresavedPasswords";
// Server names in the table qualified by host name, by network interface.
constexpr const char* qualifyByName = "/General/QualifyByName";
constexpr const char* qualifyByInterface = "/General/QualifyByInterface";
// Device nicknames qualified by device address, by server serial.
constexpr const char* qualifyNicknameByAddress = "/General/QualifyNicknameByAddress";
constexpr const char* qualifyNicknameBySerial = "/General/QualifyNicknameBySerial";
// Only logged at start-up.
constexpr const char* rdpMode = "/General/RDPMode";
// Whether servers may connect in, on which port, and from which addresses.
constexpr const char* reverseLookup = "/General/ReverseLookup";
constexpr const char* reverseLookupPort = "/General/ReverseLookupPort";
constexpr const char* reverseLookupAllow = "/General/ReverseLookupAllow";
// The same for servers connecting in over TLS.
constexpr const char* sslReverseLookup = "/General/SSLReverseLookup";
constexpr const char* sslReverseLookupPort = "/General/SSLReverseLookupPort";
constexpr const char* sslReverseLookupAllow = "/General/SSLReverseLookupAllow";
// The CA file that server certificates must chain to; set, it turns TLS on
// for Tetherly links.
constexpr const char* sslCaFile = "/General/SSLCAFile";
// The client certificate and key offered to servers.
constexpr const char* sslClientCert = "/General/SSLClientCert";
// The port of listed servers that speak TLS.
constexpr const char* sslPort = "/General/SSLPort";

// ---- Settings ----
// The listed servers, "host:port" and Tetherly addresses separated by ",".
constexpr const char* manualHubs = "/Settings/ManualHubs";

// ---- Framing ----
// Seconds between pings, and without an answer before the close.
constexpr const char* pingInterval = "/Transport/PingInterval";
constexpr const char* pingTimeout = "/Transport/PingTimeout";
// Messages longer than this are compressed; -1 never.
constexpr const char* compressionLimit = "/Transport/CompressionLimit";
// The rendezvous service, and this client's identity there.
constexpr const char* tetherlyHostname = "/Transport/TetherlyHostname";
constexpr const char* tetherlyPort = "/Transport/TetherlyPort";
constexpr const char* tetherlyId = "/Transport/TetherlyId";
constexpr const char* tetherlyPin = "/Transport/TetherlyPin";

// ---- Groups ----
// The auto-use rules (see state/ConfigKeys).
constexpr const char* autoShareGroup = "/AutoShare";
// The client hooks, one entry per hook name.
constexpr const char* eventsGroup = "/Events";

}  // namespace settingkeys
