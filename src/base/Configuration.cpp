#include "base/Configuration.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include <wx/mstream.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// The file holds shell hooks and credentials: readable by its owner only.
constexpr mode_t privateMode = 0600;

wxString cannotWriteText(const wxString& path, const std::string& why) {
    return wxString::Format("cannot write settings to \"%s\": %s", path, wxString::FromUTF8(why));
}

// The mode a rewrite gives the file: its own, made private when it is this
// user's and others could read it.
mode_t rewriteMode(const os::FileStamp& old) {
    if (!old.exists) return privateMode;
    if ((old.mode & 0077) != 0 && old.owner == geteuid()) return privateMode;
    return old.mode & 07777;
}

// Whether `key` is `group` or an entry inside it (the store compares names
// regardless of case).
bool within(const wxString& key, const wxString& group) {
    if (key.length() < group.length() || !key.Left(group.length()).IsSameAs(group, false)) return false;
    return key.length() == group.length() || key[group.length()] == '/' || group.EndsWith("/");
}

// What makes `path` (one file or directory, not followed when a link) one
// that a user other than root may change; empty when nothing does.
wxString unsafeEntry(const std::string& path, bool& exists) {
    struct stat st;
    exists = lstat(path.c_str(), &st) == 0;
    if (!exists) return wxString();
    const wxString name = wxString::FromUTF8(path);
    if (st.st_uid != 0)
        return wxString::Format("%s is owned by user %lu, not root: chown root %s", name,
                                static_cast<unsigned long>(st.st_uid), name);
    if (S_ISLNK(st.st_mode)) return wxString();  // its own modes mean nothing; what it names is checked
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return wxString();
    // Without the sticky bit anyone who may write the directory may replace
    // what it holds.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return wxString();
    return wxString::Format("%s is writable by %s (mode %04o): chmod go-w %s", name,
                            (st.st_mode & S_IWOTH) != 0 ? "every user" : "its group",
                            static_cast<unsigned>(st.st_mode & 07777), name);
}

// The first problem of `path` and the directories above it, up to "/".
wxString unsafeChain(std::string path) {
    while (!path.empty()) {
        bool exists = false;
        const wxString problem = unsafeEntry(path, exists);
        if (!problem.empty()) return problem;
        if (path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return wxString();
}

// The problem of one settings file, as named and with every link resolved
// (for a file not made yet: of the nearest directory that exists).
wxString unsafeFile(const wxString& file) {
    if (file.empty()) return wxString();
    const std::string named = file.utf8_string();
    wxString problem = unsafeChain(named);
    if (!problem.empty()) return problem;
    std::string existing = named;
    for (;;) {
        char* resolved = realpath(existing.c_str(), nullptr);
        if (resolved) {
            problem = unsafeChain(resolved);
            free(resolved);
            return problem;
        }
        const size_t slash = existing.rfind('/');
        if (slash == 0 || slash == std::string::npos) return wxString();
        existing.resize(slash);
    }
}

}  // namespace

wxString Configuration::unsafeForRoot() const {
    MutexLock lock(mutex);
    for (const wxString& file : {configPath, globalPath}) {
        const wxString problem = unsafeFile(file);
        if (!problem.empty())
            return wxString::Format(
                "Configuration %s: as root the client uses no settings file that another user could change (it holds "
                "commands that run as root). %s",
                file, problem);
    }
    return wxString();
}

std::unique_ptr<wxFileConfig> Configuration::openStore() const {
    auto store = userDefault ? std::make_unique<wxFileConfig>("kxui")
                             : std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, configPath, wxEmptyString,
                                                              wxCONFIG_USE_LOCAL_FILE);
    // Only flush writes the file, whole and in one step; never the framework
    // on its own.
    store->DisableAutoSave();
    return store;
}

void Configuration::initializeAndLoadConfig(const wxString& requested) {
    MutexLock lock(mutex);
    wxString found;
    userDefault = false;
    globalPath.clear();
    if (!requested.empty()) {
        wxFileName name(requested);
        name.Normalize(wxPATH_NORM_TILDE | wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
        configPath = name.GetFullPath();
    } else {
        wxFileName besideExe(wxStandardPaths::Get().GetExecutablePath());
        besideExe.SetName("kxui");
        besideExe.SetExt("ini");
        if (besideExe.FileExists()) {
            configPath = besideExe.GetFullPath();
            found = wxString::Format("Found config in executable path, using %s", configPath);
        } else {
            userDefault = true;
            configPath = wxFileConfig::GetLocalFileName("kxui");
            globalPath = wxFileConfig::GetGlobalFileName("kxui");
        }
    }
    // Taken before the store reads the file: an edit in between shows as a
    // change at the first flush, which then reads the file again.
    std::string why;
    if (!os::readWholeFile(os::replacementTarget(configPath.utf8_string()), knownBytes, known, why)) {
        known = os::FileStamp();
        knownBytes.clear();
    }
    config = openStore();
    pending.clear();
    if (found.empty())
        wxLogMessage("Using config at %s", configPath);
    else
        wxLogMessage("%s", found);
}

Configuration::~Configuration() {
    MutexLock lock(mutex);
    if (config && !pending.empty()) flush();
}

wxString Configuration::path() const {
    MutexLock lock(mutex);
    return configPath;
}

void Configuration::close(bool deleteFile) {
    MutexLock lock(mutex);
    if (!config) return;
    if (!pending.empty()) flush();
    if (deleteFile) config->DeleteAll();
    config.reset();
    pending.clear();
}

void Configuration::failed(const std::string& why) {
    failure = cannotWriteText(configPath, why);
    // Once for each new reason, not at every write that meets it again.
    if (failure == loggedFailure) return;
    loggedFailure = failure;
    wxLogError("Settings not saved: %s", failure);
}

bool Configuration::flush() {
    const std::string target = os::replacementTarget(configPath.utf8_string());
    if (!os::stampOf(target).sameVersion(known)) {
        std::string bytes, why;
        os::FileStamp stamp;
        if (!os::readWholeFile(target, bytes, stamp, why)) {
            // What is there now cannot be read: writing over it would lose it.
            failed(why);
            return false;
        }
        if (stamp.exists != known.exists || bytes != knownBytes) {
            // Changed by another hand since: that version is the base, the
            // client's own changes go on top of it.
            std::unique_ptr<wxFileConfig> reread = openStore();
            for (const Change& change : pending) {
                switch (change.kind) {
                    case Change::Kind::write: reread->Write(change.key, change.value); break;
                    case Change::Kind::removeEntry: reread->DeleteEntry(change.key, true); break;
                    case Change::Kind::removeGroup: reread->DeleteGroup(change.key); break;
                }
            }
            config = std::move(reread);
        }
        known = stamp;
        knownBytes = std::move(bytes);
    }
    wxMemoryOutputStream out;
    if (!config->Save(out, wxConvUTF8)) {
        failed("the settings could not be put in writing");
        return false;
    }
    std::string bytes(static_cast<size_t>(out.GetSize()), '\0');
    if (!bytes.empty()) out.CopyTo(&bytes[0], bytes.size());
    os::FileStamp written;
    std::string why;
    if (!os::replaceFile(target, bytes, rewriteMode(os::stampOf(target)), written, why)) {
        failed(why);
        return false;
    }
    known = written;
    knownBytes = std::move(bytes);
    pending.clear();
    failure.clear();
    loggedFailure.clear();
    return true;
}

bool Configuration::make(Change change, bool flushNow) {
    if (!config) return false;
    switch (change.kind) {
        case Change::Kind::write:
            if (!config->Write(change.key, change.value)) return false;
            break;
        case Change::Kind::removeEntry:
            if (!config->DeleteEntry(change.key, true)) return false;
            break;
        case Change::Kind::removeGroup: config->DeleteGroup(change.key); break;
    }
    // A later change of a key replaces what an earlier one would do to it
    // (a group's removal, what it held): one kept change a key.
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const Change& earlier) {
                                     if (change.kind == Change::Kind::removeGroup)
                                         return within(earlier.key, change.key);
                                     return earlier.kind != Change::Kind::removeGroup &&
                                            earlier.key.IsSameAs(change.key, false);
                                 }),
                  pending.end());
    pending.push_back(std::move(change));
    return !flushNow || flush();
}

bool Configuration::writeString(const wxString& key, const wxString& value) {
    MutexLock lock(mutex);
    return make({Change::Kind::write, key, value}, true);
}

bool Configuration::deleteEntry(const wxString& key) {
    MutexLock lock(mutex);
    return make({Change::Kind::removeEntry, key, wxString()}, true);
}

// Stored as the framework stores these forms: "1"/"0" and decimal text.
bool Configuration::writeBool(const wxString& key, bool value) {
    MutexLock lock(mutex);
    return make({Change::Kind::write, key, value ? "1" : "0"}, true);
}

bool Configuration::writeInt(const wxString& key, int value, bool flushNow) {
    MutexLock lock(mutex);
    return make({Change::Kind::write, key, wxString::Format("%d", value)}, flushNow);
}

wxString Configuration::cannotWrite() {
    MutexLock lock(mutex);
    if (!config) return "cannot write settings: no settings file is open";
    const std::string why = os::whyNotReplaceable(os::replacementTarget(configPath.utf8_string()));
    return why.empty() ? wxString() : cannotWriteText(configPath, why);
}

wxString Configuration::lastWriteFailure() {
    MutexLock lock(mutex);
    return failure;
}

bool Configuration::readString(const wxString& key, wxString& value) {
    MutexLock lock(mutex);
    return config && config->Read(key, &value);
}

bool Configuration::readString(const wxString& key, wxString& value, const wxString& def) {
    MutexLock lock(mutex);
    if (config) return config->Read(key, &value, def);
    value = def;
    return false;
}

wxString Configuration::readString(const wxString& key, const wxString& def) {
    MutexLock lock(mutex);
    return config ? config->Read(key, def) : def;
}

bool Configuration::readLong(const wxString& key, long& value, long def) {
    MutexLock lock(mutex);
    if (config) return config->Read(key, &value, def);
    value = def;
    return false;
}

long Configuration::readLong(const wxString& key, long def) {
    MutexLock lock(mutex);
    return config ? config->ReadLong(key, def) : def;
}

int Configuration::readInt(const wxString& key, int def) { return static_cast<int>(readLong(key, def)); }

bool Configuration::readBool(const wxString& key, bool def) {
    MutexLock lock(mutex);
    return config ? config->ReadBool(key, def) : def;
}

bool Configuration::storedKey(const wxString& key, wxString& stored) {
    MutexLock lock(mutex);
    if (!config || !config->HasEntry(key)) return false;
    const size_t slash = key.rfind('/');
    const wxString group = slash == wxString::npos ? wxString() : key.substr(0, slash);
    const wxString name = slash == wxString::npos ? key : key.substr(slash + 1);
    const wxString before = config->GetPath();
    // The group exists: it holds the entry.
    config->SetPath(group.empty() ? wxString("/") : group);
    wxString entry;
    long index = 0;
    bool found = false;
    // The same comparison the file uses to find an entry.
    for (bool more = config->GetFirstEntry(entry, index); more; more = config->GetNextEntry(entry, index)) {
        found = wxStricmp(entry, name) == 0;
        if (found) break;
    }
    config->SetPath(before);
    if (!found) return false;
    stored = slash == wxString::npos ? entry : group + "/" + entry;
    return true;
}

bool Configuration::readStringUnexpanded(const wxString& key, wxString& value) {
    MutexLock lock(mutex);
    if (!config) return false;
    const bool expanding = config->IsExpandingEnvVars();
    config->SetExpandEnvVars(false);
    const bool found = config->Read(key, &value);
    config->SetExpandEnvVars(expanding);
    return found;
}

bool Configuration::deleteGroup(const wxString& group) {
    MutexLock lock(mutex);
    return make({Change::Kind::removeGroup, group, wxString()}, true);
}
