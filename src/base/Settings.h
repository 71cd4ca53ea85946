// The client's settings as every subsystem reads and writes them: named
// entries ("/Group/Name", see base/SettingKeys.h) in one store that any
// thread may use. Configuration, the settings file, is the one in the
// product.
#pragma once

#include <wx/string.h>

class Settings {
public:
    virtual ~Settings() = default;

    // Writes flush the store at once; they return false when the write or
    // the flush failed. `flush` false leaves the value off disk until the
    // next flushed write.
    virtual bool writeString(const wxString& key, const wxString& value) = 0;
    virtual bool writeBool(const wxString& key, bool value) = 0;
    virtual bool writeInt(const wxString& key, int value, bool flush = true) = 0;

    virtual bool readString(const wxString& key, wxString& value) = 0;
    virtual bool readString(const wxString& key, wxString& value, const wxString& def) = 0;
    virtual wxString readString(const wxString& key, const wxString& def) = 0;
    virtual bool readLong(const wxString& key, long& value, long def) = 0;
    virtual long readLong(const wxString& key, long def) = 0;
    virtual int readInt(const wxString& key, int def) = 0;
    virtual bool readBool(const wxString& key, bool def) = 0;
    // The stored text as it is, without environment variables expanded.
    virtual bool readStringUnexpanded(const wxString& key, wxString& value) = 0;
    // The key of the entry that reads and writes of `key` reach; the store
    // matches entry names regardless of case, so this may differ from `key`.
    // False when there is none.
    virtual bool storedKey(const wxString& key, wxString& stored) = 0;
    // Deletes an entry (and its group once empty) and flushes.
    virtual bool deleteEntry(const wxString& key) = 0;
    // Deletes a group with all its entries and flushes.
    virtual bool deleteGroup(const wxString& group) = 0;

    // Why a flushed write would fail now, as
    // `cannot write settings to "PATH": REASON` (no store open, the file's
    // directory missing or not writable); empty when it may succeed. Cheap,
    // and changes nothing: callers ask before acting on a change they are
    // to store.
    virtual wxString cannotWrite() = 0;
    // Why the latest write that failed did, in the same form; empty when
    // none has failed.
    virtual wxString lastWriteFailure() = 0;
};
