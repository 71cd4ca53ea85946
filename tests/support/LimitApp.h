// An application for framing tests and benchmarks: it serves only the
// compression limit the framing reads, and defaults for everything else.
#pragma once

#include "base/Application.h"

namespace kxtest {

class LimitApp : public Application {
public:
    explicit LimitApp(int limit) : limit(limit) {}
    bool configWriteString(const wxString&, const wxString&) override { return false; }
    bool configWriteBool(const wxString&, bool) override { return false; }
    bool configWriteInt(const wxString&, int, bool) override { return false; }
    bool configReadString(const wxString&, wxString&) override { return false; }
    bool configReadString(const wxString&, wxString& value, const wxString& def) override {
        value = def;
        return false;
    }
    wxString configReadString(const wxString&, const wxString& def) override { return def; }
    bool configReadLong(const wxString&, long& value, long def) override {
        value = def;
        return false;
    }
    long configReadLong(const wxString&, long def) override { return def; }
    int configReadInt(const wxString& key, int def) override {
        return key == "/Transport/CompressionLimit" ? limit : def;
    }
    bool configReadBool(const wxString&, bool def) override { return def; }
    wxString getConnectionIpAsString(unsigned) override { return wxString(); }
    wxString getTlsPeerInfoString(unsigned) override { return wxString(); }
    wxString getLogPath() override { return wxString(); }
    bool hasCmdLineArg(const wxString&) override { return false; }

private:
    const int limit;
};

}  // namespace kxtest
