// Settings for framing tests and benchmarks: they serve only the compression
// limit the framing reads, and defaults for everything else; writes fail.
#pragma once

#include "base/Settings.h"

namespace kxtest {

// A Settings double for framing tests; it keeps no entries, so every write and delete reports
// failure.
class LimitApp : public Settings {
public:
    explicit LimitApp(int limit) : limit(limit) {}
    bool writeString(const wxString&, const wxString&) override { return false; }
    bool writeBool(const wxString&, bool) override { return false; }
    bool writeInt(const wxString&, int, bool) override { return false; }
    bool readString(const wxString&, wxString&) override { return false; }
    // The out-parameter read forms still put the caller's default into `value` while returning
    // false, so a caller that ignores the result goes on with the default.
    bool readString(const wxString&, wxString& value, const wxString& def) override {
        value = def;
        return false;
    }
    wxString readString(const wxString&, const wxString& def) override { return def; }
    bool readLong(const wxString&, long& value, long def) override {
        value = def;
        return false;
    }
    long readLong(const wxString&, long def) override { return def; }
    // Only an exact key match returns the limit. For example, LimitApp(4096) read with
    // "/Transport/CompressionLimit" and def 0 gives 4096, and any other key gives def.
    int readInt(const wxString& key, int def) override { return key == "/Transport/CompressionLimit" ? limit : def; }
    bool readBool(const wxString&, bool def) override { return def; }
    bool readStringUnexpanded(const wxString&, wxString&) override { return false; }
    bool storedKey(const wxString&, wxString&) override { return false; }
    bool deleteEntry(const wxString&) override { return false; }
    bool deleteGroup(const wxString&) override { return false; }
    wxString cannotWrite() override { return "cannot write settings: none are kept"; }
    // Both failure texts are the same message.
    wxString lastWriteFailure() override { return cannotWrite(); }

private:
    // It is const, so the compiler deletes copy assignment for this class.
    const int limit;
};

}  // namespace kxtest
