// Configuration file: which file, and every access under configMutex with
// successful writes flushed at once.
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include <sys/stat.h>

#include "app/LocalApplication.h"

namespace {

// The file holds shell hooks and credentials: readable by its owner only.
constexpr int configUmask = 0077;

// Opens only the named local file. The umask applies to a file it creates.
std::unique_ptr<wxFileConfig> openFileConfig(const wxString& localFile) {
    auto config = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, localFile, wxEmptyString,
                                                 wxCONFIG_USE_LOCAL_FILE);
    config->SetUmask(configUmask);
    return config;
}

}  // namespace

// The file is chosen in this order. First comes an explicit path, made absolute with ~ and ..
// resolved. Next is kxui.ini beside the executable, when that file exists. Last is the framework's
// per-user default file for the name kxui. In each case configPath ends up naming the file used,
// and the flushes check that path.
void LocalApplication::initializeAndLoadConfig() {
    MutexLock lock(configMutex);
    if (!configPath.empty()) {
        wxFileName name(configPath);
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

    // No file name is given here, so the path used for later flushes is asked of the framework for
    // the same name.
    config = std::make_unique<wxFileConfig>("kxui");
    config->SetUmask(configUmask);
    configPath = wxFileConfig::GetLocalFileName("kxui");
    wxLogMessage("Using config at %s", configPath);
}

namespace {

// Flushes and keeps the file private even when it existed with wider modes
// (the framework keeps an existing file's mode when it rewrites it).
bool flushPrivately(wxFileConfig& config, const wxString& path) {
    // A failed flush returns false before the mode is touched.
    if (!config.Flush()) return false;
    struct stat st;
    const wxScopedCharBuffer file = path.fn_str();
    // Only a file owned by this effective user that has group or other bits set is narrowed. For
    // example, mode 0644 gives 0644 & 0077 = 0044, which is nonzero, so it becomes 0600. A failing
    // stat or chmod still returns true, because the flush itself worked.
    if (stat(file, &st) == 0 && (st.st_mode & 0077) != 0 && st.st_uid == geteuid()) chmod(file, 0600);
    return true;
}

}  // namespace

bool LocalApplication::configWriteString(const wxString& key, const wxString& value) {
    MutexLock lock(configMutex);
    // With no file open this returns false. The flush runs only after a successful write.
    return config && config->Write(key, value) && flushPrivately(*config, configPath);
}

bool LocalApplication::configWriteBool(const wxString& key, bool value) {
    MutexLock lock(configMutex);
    return config && config->Write(key, value) && flushPrivately(*config, configPath);
}

// With flush false, the value stays in memory until a later write or delete flushes the file.
bool LocalApplication::configWriteInt(const wxString& key, int value, bool flush) {
    MutexLock lock(configMutex);
    if (!config || !config->Write(key, static_cast<long>(value))) return false;
    return !flush || flushPrivately(*config, configPath);
}

bool LocalApplication::configReadString(const wxString& key, wxString& value) {
    MutexLock lock(configMutex);
    return config && config->Read(key, &value);
}

bool LocalApplication::configReadString(const wxString& key, wxString& value, const wxString& def) {
    MutexLock lock(configMutex);
    // The value gets the default even when no file is open. The false return tells the caller the
    // key was not read.
    if (config) return config->Read(key, &value, def);
    value = def;
    return false;
}

wxString LocalApplication::configReadString(const wxString& key, const wxString& def) {
    MutexLock lock(configMutex);
    return config ? config->Read(key, def) : def;
}

bool LocalApplication::configReadLong(const wxString& key, long& value, long def) {
    MutexLock lock(configMutex);
    if (config) return config->Read(key, &value, def);
    value = def;
    return false;
}

long LocalApplication::configReadLong(const wxString& key, long def) {
    MutexLock lock(configMutex);
    return config ? config->ReadLong(key, def) : def;
}

int LocalApplication::configReadInt(const wxString& key, int def) {
    return static_cast<int>(configReadLong(key, def));
}

bool LocalApplication::configReadBool(const wxString& key, bool def) {
    MutexLock lock(configMutex);
    return config ? config->ReadBool(key, def) : def;
}

// Expansion of environment variables is turned off for this one read and the previous setting
// restored. Because the lock is held throughout, no other access sees it off.
bool LocalApplication::configReadStringUnexpanded(const wxString& key, wxString& value) {
    MutexLock lock(configMutex);
    if (!config) return false;
    const bool expanding = config->IsExpandingEnvVars();
    config->SetExpandEnvVars(false);
    const bool found = config->Read(key, &value);
    config->SetExpandEnvVars(expanding);
    return found;
}

bool LocalApplication::configDeleteGroup(const wxString& group) {
    MutexLock lock(configMutex);
    if (!config) return false;
    // The result returned is that of the flush.
    config->DeleteGroup(group);
    return flushPrivately(*config, configPath);
}
