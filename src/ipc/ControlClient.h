#pragma once

#include <wx/string.h>

// Sends one command to the running client over its local socket and collects
// the reply until the client closes. False, with `error` set, when no reply
// came back (no client running, or a socket failure).
bool sendIpcCommand(const wxString& command, wxString& reply, wxString& error);

// Directory and path of the local command socket.
constexpr const char* ipcSocketDir = "/tmp/kxclient_ipc";
