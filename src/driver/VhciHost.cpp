#include "driver/VhciHost.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/Process.h"
#include "os/System.h"

#include <dirent.h>


bool usesNewVhciLayout(int kernelMajor, int kernelMinor) {
    return kernelMajor > 4 || (kernelMajor == 4 && kernelMinor > 12);
}

void parseKernelRelease(const char* release, int& major, int& minor) {
    major = 0;
    minor = 0;
    char rest[2];
    std::sscanf(release, "%d.%d.%1s", &major, &minor, rest);
}

VhciFiles vhciFiles(bool newLayout) {
    const std::string dir = std::string("/sys/devices/platform/vhci_hcd") + (newLayout ? ".0" : "");
    return VhciFiles{dir + "/status", dir + "/attach", dir + "/detach"};
}

bool runningKernelUsesNewVhciLayout() {
    int major = 0, minor = 0;
    parseKernelRelease(os::kernelRelease().c_str(), major, minor);  // empty when uname failed: old layout
    return usesNewVhciLayout(major, minor);
}

bool vhciAccessible() {
    if (!os::isDirectory(vhciDriverDir)) return false;
    const VhciFiles files = vhciFiles(runningKernelUsesNewVhciLayout());
    return access(files.attach.c_str(), W_OK) == 0 && access(files.detach.c_str(), W_OK) == 0 &&
           access(files.status.c_str(), R_OK) == 0;
}

namespace {

// A non-directory entry named "vhci_hcd*" anywhere below the directory
// (symbolic links are not followed but count, like the controller's link).
bool driverEntryBelow(const std::string& dir, int depth) {
    if (depth > 8) return false;
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    std::vector<std::string> subdirs;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            subdirs.push_back(path);
        } else if (fnmatch("vhci_hcd*", e->d_name, 0) == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    for (size_t i = 0; !found && i < subdirs.size(); ++i) found = driverEntryBelow(subdirs[i], depth + 1);
    return found;
}

bool driverPresent() { return driverEntryBelow("/sys/bus/platform/drivers", 0); }

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Modules are code for the kernel: only a directory that root owns and
// nobody else can write may offer them.
bool trustedModuleDirectory(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `prefix`: "" for the working directory (the texts then name the files as
// the user sees them there), else the directory and a "/".
bool loadPair(const std::string& prefix, const ResponseOutputter& out) {
    const std::string core = prefix + "usbip-core.ko";
    const std::string hcd = prefix + "vhci-hcd.ko";
    if (!loadModule(core.c_str(), out) || !loadModule(hcd.c_str(), out)) return false;
    return driverPresent();
}

// Runs the system's modprobe by its absolute path, without a shell.
void runModprobe() {
    for (const char* path : {"/usr/sbin/modprobe", "/sbin/modprobe"}) {
        if (access(path, X_OK) != 0) continue;
        os::runProgram({path, "vhci-hcd"});
        return;
    }
}

void reportFailure(const ResponseOutputter& out, const wxString& text) {
    if (out) out(text);
    wxLogError("%s", text);
}

const char* initModuleReason(int err) {
    switch (err) {
        case ENOENT: return "Unknown symbol in module";
        case ESRCH: return "Module has wrong symbol version";
        case ENOEXEC: return "Invalid module format";
        case EINVAL: return "Invalid parameters";
        default: return std::strerror(err);
    }
}

}  // namespace

bool preloadClientDriver(const ResponseOutputter& out) {
    if (driverPresent()) return true;
    runModprobe();
    if (driverPresent()) return true;
    char cwd[4096];
    const std::string here = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    const std::string system = "/system/lib/modules";
    for (const std::string& dir : {here, system}) {
        const std::string prefix = dir == here ? std::string() : dir + "/";
        if (dir.empty() || !fileExists(dir + "/usbip-core.ko") || !fileExists(dir + "/vhci-hcd.ko")) continue;
        if (!trustedModuleDirectory(dir)) {
            reportFailure(out, wxString::Format("Not loading kernel modules from %s: the directory must belong to "
                                                "root and must not be writable by others",
                                                wxString::FromUTF8(dir)));
            continue;
        }
        return loadPair(prefix, out);
    }
    return false;
}

bool loadModule(const char* path, const ResponseOutputter& out) {
    const wxString name = wxString::FromUTF8(path);
    auto cannotRead = [&](int err) {
        reportFailure(out, wxString::Format("Cannot read '%s': %s", name, wxString(std::strerror(err))));
        return false;
    };
    // Never through a link: the directory was checked, not where a link leads.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        if (fd >= 0) ::close(fd);
        const int err = errno;
        reportFailure(out, wxString::Format("Failed to load driver %s, %d (%s)", name, err, wxString(std::strerror(err))));
        return cannotRead(err);
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    std::rewind(file);
    if (size <= 0) {
        const int err = errno;
        reportFailure(out, wxString::Format("Error, zero byte %s, its probably corrupt", name));
        std::fclose(file);
        return cannotRead(err);
    }
    std::vector<char> image;
    image.resize(static_cast<size_t>(size));
    if (std::fread(image.data(), 1, image.size(), file) != image.size()) {
        const int err = errno;
        reportFailure(out, wxString::Format("Failed to read entire driver %s, %d (%s)", name, err, wxString(std::strerror(err))));
        std::fclose(file);
        return cannotRead(err);
    }
    std::fclose(file);
    const long result = syscall(SYS_init_module, image.data(), image.size(), "");
    if (result == 0) return true;
    const int err = errno;
    reportFailure(out, wxString::Format("init_module error inserting '%s': %ld %s. Your kernel probably was not "
                                        "compiled with dynamic module loading functionality",
                                        name, result, wxString(initModuleReason(err))));
    return false;
}
