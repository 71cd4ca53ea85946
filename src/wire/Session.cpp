/*
 * Builds the client's session messages (login, the answer to the server's ping and the debug
 * level), each allocated at its fixed payload, filled field by field and returned as null when
 * allocation fails.
 */
#include "wire/Session.h"

namespace wire {

MessageBuffer buildLogin(const wxString& clientId, const wxString& hostName, ClientVersion version) {
    MessageBuffer m = allocMessage(MSG_LOGIN, login::payload);
    if (!m) return m;
    MessageWriter w(m);
    w.put(login::clientId, clientId);
    w.put(login::hostName, hostName);
    w.put(login::clientMajor, version.major);
    w.put(login::clientMinor, version.minor);
    w.put(login::clientRevision, version.revision);
    return m;
}

MessageBuffer buildServerPingReply(uint32_t secondsSinceEpoch) {
    MessageBuffer m = allocMessage(MSG_SERVER_PING_REPLY, serverPingReply::payload);
    if (m) MessageWriter(m).put(serverPingReply::time, secondsSinceEpoch);
    return m;
}

MessageBuffer buildSetDebugLevel(uint8_t level, const wxString& text) {
    MessageBuffer m = allocMessage(MSG_SET_DEBUG_LEVEL, debugLevel::payload);
    if (!m) return m;
    MessageWriter w(m);
    w.put(debugLevel::level, level);
    // Unlike the login texts, this text may fill all 32 bytes with no NUL after it.
    w.putFilling(debugLevel::text, text);
    return m;
}

}  // namespace wire
