// Client facts as a test sets them: the peer addresses of the connections
// it names, and nothing else (as without a connection manager).
#pragma once

#include <map>
#include <utility>

#include "base/ClientFacts.h"

namespace kxtest {

class ClientFactsStub : public ClientFacts {
public:
    ClientFactsStub() = default;
    explicit ClientFactsStub(std::map<unsigned, wxString> addresses) : addresses(std::move(addresses)) {}
    wxString getConnectionIpAsString(unsigned connectionId) override {
        const auto found = addresses.find(connectionId);
        return found == addresses.end() ? wxString() : found->second;
    }
    wxString getTlsPeerInfoString(unsigned) override { return wxString(); }
    wxString getLogPath() override { return wxString(); }

    std::map<unsigned, wxString> addresses;
};

}  // namespace kxtest
