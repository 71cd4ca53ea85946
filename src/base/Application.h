// The application interface every subsystem uses: configuration accessors and
// a few facts about the running client. Implemented by LocalApplication.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

class Application : public wxObject {
public:
    ~Application() override = default;

    // Writes flush the file at once; they return false when the write or the
    // flush failed.
    virtual bool configWriteString(const wxString& key, const wxString& value) = 0;
    virtual bool configWriteBool(const wxString& key, bool value) = 0;
    virtual bool configWriteInt(const wxString& key, int value, bool flush = true) = 0;

    virtual bool configReadString(const wxString& key, wxString& value) = 0;
    virtual bool configReadString(const wxString& key, wxString& value, const wxString& def) = 0;
    virtual wxString configReadString(const wxString& key, const wxString& def) = 0;
    virtual bool configReadLong(const wxString& key, long& value, long def) = 0;
    virtual long configReadLong(const wxString& key, long def) = 0;
    virtual int configReadInt(const wxString& key, int def) = 0;
    virtual bool configReadBool(const wxString& key, bool def) = 0;
    // The stored text as it is, without environment variables expanded.
    virtual bool configReadStringUnexpanded(const wxString& key, wxString& value) {
        return configReadString(key, value);
    }
    // The key under which the configuration stores the entry it reads for
    // `key`: the file matches names regardless of case, so this may differ
    // from `key`. False when there is no such entry.
    virtual bool configStoredKey(const wxString& key, wxString& stored) {
        wxString value;
        if (!configReadString(key, value)) return false;
        stored = key;
        return true;
    }
    // Removes a group with all its entries and flushes; false when it failed.
    virtual bool configDeleteGroup(const wxString& group) {
        (void)group;
        return false;
    }

    virtual wxString getConnectionIpAsString(unsigned connectionId) = 0;
    virtual wxString getTlsPeerInfoString(unsigned connectionId) = 0;
    virtual wxString getLogPath() = 0;
    virtual bool hasCmdLineArg(const wxString& arg) = 0;
};
