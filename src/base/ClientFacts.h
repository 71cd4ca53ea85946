// Facts about the running client that reports and local commands show.
// Implemented by LocalApplication.
#pragma once

#include <wx/string.h>

class ClientFacts {
public:
    virtual ~ClientFacts() = default;

    // The address text of a connection's server; empty for an unknown id.
    virtual wxString getConnectionIpAsString(unsigned connectionId) = 0;
    // The peer certificate's summary of a TLS connection.
    virtual wxString getTlsPeerInfoString(unsigned connectionId) = 0;
    // Where the log goes, as the command line named it.
    virtual wxString getLogPath() = 0;
};
