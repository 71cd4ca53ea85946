#include "base/Configuration.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include <cstdlib>
#include <string>

namespace {

// The file holds shell hooks and credentials: readable by its owner only.
constexpr int configUmask = 0077;

std::unique_ptr<wxFileConfig> openFileConfig(const wxString& localFile) {
    auto config =
        std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, localFile, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    config->SetUmask(configUmask);
    return config;
}

// Flushes and keeps the file private even when it existed with wider modes
// (the framework keeps an existing file's mode when it rewrites it).
bool flushPrivately(wxFileConfig& config, const wxString& path) {
    if (!config.Flush()) return false;
    struct stat st;
    const wxScopedCharBuffer file = path.fn_str();
    if (stat(file, &st) == 0 && (st.st_mode & 0077) != 0 && st.st_uid == geteuid()) chmod(file, 0600);
    return true;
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

void Configuration::initializeAndLoadConfig(const wxString& requested) {
    MutexLock lock(mutex);
    if (!requested.empty()) {
        wxFileName name(requested);
        name.Normalize(wxPATH_NORM_TILDE | wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
        configPath = name.GetFullPath();
        config = openFileConfig(configPath);
        wxLogMessage("Using config at %s", configPath);
        return;
    }

    wxFileName besideExe(wxStandardPaths::Get().GetExecutablePath());
    besideExe.SetName("kxui");
    besideExe.SetExt("ini");
    if (besideExe.FileExists()) {
        configPath = besideExe.GetFullPath();
        config = openFileConfig(configPath);
        wxLogMessage("Found config in executable path, using %s", configPath);
        return;
    }

    config = std::make_unique<wxFileConfig>("kxui");
    config->SetUmask(configUmask);
    configPath = wxFileConfig::GetLocalFileName("kxui");
    globalPath = wxFileConfig::GetGlobalFileName("kxui");
    wxLogMessage("Using config at %s", configPath);
}

wxString Configuration::path() const {
    MutexLock lock(mutex);
    return configPath;
}

void Configuration::close(bool deleteFile) {
    MutexLock lock(mutex);
    if (!config) return;
    config->Flush();
    if (deleteFile) config->DeleteAll();
    config.reset();
}

bool Configuration::writeString(const wxString& key, const wxString& value) {
    MutexLock lock(mutex);
    return config && config->Write(key, value) && flushPrivately(*config, configPath);
}

bool Configuration::deleteEntry(const wxString& key) {
    MutexLock lock(mutex);
    return config && config->DeleteEntry(key, true) && flushPrivately(*config, configPath);
}

bool Configuration::writeBool(const wxString& key, bool value) {
    MutexLock lock(mutex);
    return config && config->Write(key, value) && flushPrivately(*config, configPath);
}

bool Configuration::writeInt(const wxString& key, int value, bool flush) {
    MutexLock lock(mutex);
    if (!config || !config->Write(key, static_cast<long>(value))) return false;
    return !flush || flushPrivately(*config, configPath);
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
    if (!config) return false;
    config->DeleteGroup(group);
    return flushPrivately(*config, configPath);
}
