// The client's settings file, owned with its lock: which file is used, and
// every read and write under that lock, with each successful write flushed at
// once. Any thread may use it. Before the file is opened, and after it is
// closed, reads give their defaults and writes fail.
#pragma once

#include <wx/fileconf.h>
#include <wx/string.h>

#include <memory>

#include "base/Mutex.h"
#include "base/Settings.h"

class Configuration : public Settings {
public:
    Configuration() = default;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Opens `requested` (made absolute) when it is not empty, else "kxui.ini"
    // beside the executable when that exists, else the framework's "kxui"
    // file in the user's home; logs which.
    void initializeAndLoadConfig(const wxString& requested) EXCLUDES(mutex);
    // For a client that runs as root: what makes a file it reads (or would
    // create) one that another user could change, with what to change;
    // empty when there is nothing. Checked are the file and every directory
    // above it, as written and with links resolved: each must be owned by
    // root and writable by neither its group nor others; a directory
    // writable by others passes only with the sticky bit, where nobody but
    // an entry's owner can replace it.
    wxString unsafeForRoot() const EXCLUDES(mutex);
    // The full path of the file in use; empty before it is opened.
    wxString path() const EXCLUDES(mutex);
    // Flushes and closes the file; with `deleteFile` its entries are
    // removed and the file with them.
    void close(bool deleteFile) EXCLUDES(mutex);

    bool writeString(const wxString& key, const wxString& value) override EXCLUDES(mutex);
    bool writeBool(const wxString& key, bool value) override EXCLUDES(mutex);
    bool writeInt(const wxString& key, int value, bool flush = true) override EXCLUDES(mutex);
    bool readString(const wxString& key, wxString& value) override EXCLUDES(mutex);
    bool readString(const wxString& key, wxString& value, const wxString& def) override EXCLUDES(mutex);
    wxString readString(const wxString& key, const wxString& def) override EXCLUDES(mutex);
    bool readLong(const wxString& key, long& value, long def) override EXCLUDES(mutex);
    long readLong(const wxString& key, long def) override EXCLUDES(mutex);
    int readInt(const wxString& key, int def) override EXCLUDES(mutex);
    bool readBool(const wxString& key, bool def) override EXCLUDES(mutex);
    bool readStringUnexpanded(const wxString& key, wxString& value) override EXCLUDES(mutex);
    bool storedKey(const wxString& key, wxString& stored) override EXCLUDES(mutex);
    bool deleteEntry(const wxString& key) override EXCLUDES(mutex);
    bool deleteGroup(const wxString& group) override EXCLUDES(mutex);

private:
    // Taken after the device table's lock where both are held.
    mutable Mutex mutex;
    std::unique_ptr<wxFileConfig> config GUARDED_BY(mutex);
    wxString configPath GUARDED_BY(mutex);
    // The system-wide file read with the per-user one; empty when none is.
    wxString globalPath GUARDED_BY(mutex);
};
