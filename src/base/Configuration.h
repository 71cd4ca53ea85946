// The client's settings file, owned with its lock: which file is used, and
// every read and write under that lock, with each successful write flushed at
// once. Any thread may use it. Before the file is opened, and after it is
// closed, reads give their defaults and writes fail.
//
// A flush replaces the file whole (a new file renamed over it, keeping its
// mode and owner), so a crash leaves the old file or the new one. When the
// file changed on disk since the client last read or wrote it (edited by
// hand), the flush reads it again and makes the client's changes not yet on
// disk on top of it: the client's change wins for the keys it changes, and
// whatever else the edit added, changed or removed stays (in memory too).
#pragma once

#include <wx/fileconf.h>
#include <wx/string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/Settings.h"
#include "os/ReplacedFile.h"

class Configuration : public Settings {
public:
    Configuration() = default;
    // Writes the changes not on disk yet, as close does.
    ~Configuration() override;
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
    wxString cannotWrite() override EXCLUDES(mutex);
    wxString lastWriteFailure() override EXCLUDES(mutex);

private:
    // One change made by the client, kept until it is on disk.
    struct Change {
        enum class Kind { write, removeEntry, removeGroup } kind;
        wxString key;  // the entry's key, or the group
        wxString value;
    };

    // The store for the file in use, read from disk.
    std::unique_ptr<wxFileConfig> openStore() const REQUIRES(mutex);
    // Makes `change` in the store; with `flush`, writes the file. False when
    // the store refused it (nothing changed) or the flush failed.
    bool make(Change change, bool flush) REQUIRES(mutex);
    bool flush() REQUIRES(mutex);
    void failed(const std::string& why) REQUIRES(mutex);

    // Taken after the device table's lock where both are held.
    mutable Mutex mutex;
    std::unique_ptr<wxFileConfig> config GUARDED_BY(mutex);
    wxString configPath GUARDED_BY(mutex);
    // The system-wide file read with the per-user one; empty when none is.
    wxString globalPath GUARDED_BY(mutex);
    // Opened as the framework's per-user file (with the system-wide one).
    bool userDefault GUARDED_BY(mutex) = false;
    // The file as the client last read or wrote it.
    os::FileStamp known GUARDED_BY(mutex);
    std::string knownBytes GUARDED_BY(mutex);
    // The client's changes not on disk yet, oldest first; one per key.
    std::vector<Change> pending GUARDED_BY(mutex);
    // Why the latest failed write failed; what was last logged of it.
    wxString failure GUARDED_BY(mutex);
    wxString loggedFailure GUARDED_BY(mutex);
};
