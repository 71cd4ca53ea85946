#include "base/Configuration.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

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

}  // namespace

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
