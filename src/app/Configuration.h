// The client's settings file, owned with its lock: which file is used, and
// every read and write under that lock, with each successful write flushed at
// once. Any thread may use it. Before the file is opened, and after it is
// closed, reads give their defaults and writes fail.
#pragma once

#include <wx/fileconf.h>
#include <wx/string.h>

#include <memory>

#include "base/Mutex.h"

class Configuration {
public:
    Configuration() = default;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Opens `requested` (made absolute) when it is not empty, else "kxui.ini"
    // beside the executable when that exists, else the framework's "kxui"
    // file in the user's home; logs which.
    void initializeAndLoadConfig(const wxString& requested) EXCLUDES(mutex);
    // The full path of the file in use; empty before it is opened.
    wxString path() const EXCLUDES(mutex);
    // Flushes and closes the file; with `deleteFile` its entries are
    // removed and the file with them.
    void close(bool deleteFile) EXCLUDES(mutex);

    bool writeString(const wxString& key, const wxString& value) EXCLUDES(mutex);
    bool writeBool(const wxString& key, bool value) EXCLUDES(mutex);
    // `flush` false leaves the value off disk until the next flushed write.
    bool writeInt(const wxString& key, int value, bool flush = true) EXCLUDES(mutex);
    bool readString(const wxString& key, wxString& value) EXCLUDES(mutex);
    bool readString(const wxString& key, wxString& value, const wxString& def) EXCLUDES(mutex);
    wxString readString(const wxString& key, const wxString& def) EXCLUDES(mutex);
    bool readLong(const wxString& key, long& value, long def) EXCLUDES(mutex);
    long readLong(const wxString& key, long def) EXCLUDES(mutex);
    int readInt(const wxString& key, int def) EXCLUDES(mutex);
    bool readBool(const wxString& key, bool def) EXCLUDES(mutex);
    // The stored text as it is, without environment variables expanded.
    bool readStringUnexpanded(const wxString& key, wxString& value) EXCLUDES(mutex);
    // The key of the entry that reads and writes of `key` reach; the file
    // matches entry names regardless of case. False when there is none.
    bool storedKey(const wxString& key, wxString& stored) EXCLUDES(mutex);
    // Deletes an entry (and its group once empty) and flushes.
    bool deleteEntry(const wxString& key) EXCLUDES(mutex);
    // Deletes a group with all its entries and flushes.
    bool deleteGroup(const wxString& group) EXCLUDES(mutex);

private:
    // Taken after the device table's lock where both are held.
    mutable Mutex mutex;
    std::unique_ptr<wxFileConfig> config GUARDED_BY(mutex);
    wxString configPath GUARDED_BY(mutex);
};
