/*
 * Drives the kernel's vhci_hcd virtual host controller through its sysfs files, and loads its
 * modules when no driver is present. The layout is picked from the kernel release: after 4.12 the
 * directory is vhci_hcd.0, every status line starts with a hub word, and the status may continue
 * in status.1, status.2 and on; before that there is one status file without the hub word. Text
 * parsing (findFreeVhciPort, vhciPortHolder) is kept apart from the VhciHost methods that read the
 * files, log and fill `why`. Module loading tries modprobe first, then a module pair from the
 * working directory or /system/lib/modules.
 */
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

namespace {

// A sysfs attribute is at most one page; the controller splits its status
// over several files so that each fits.
constexpr size_t statusReadLimit = 4096;

// The words of one line, split at blanks.
size_t splitWords(const char* begin, const char* end, std::string* words, size_t max) {
    // Stops after `max` words, so anything later on the line is never split out; for "hs 0003 4
    // 000" with max 3 the words are "hs", "0003" and "4".
    size_t count = 0;
    const char* p = begin;
    while (p < end && count < max) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t') ++p;
        if (p > start) words[count++] = std::string(start, p);
    }
    return count;
}

// Reads one status file (at most a page); the bytes read, 0 with errno set
// when it cannot be opened or read.
size_t readStatusFile(const std::string& path, char (&text)[statusReadLimit], bool& opened) {
    opened = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    opened = true;
    size_t filled = 0;
    // Reads until end of file, an error or a full page; reads cut short by a signal (EINTR) are
    // retried.
    for (;;) {
        const ssize_t n = ::read(fd, text + filled, sizeof text - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
        // A full buffer ends the read even if the file goes on; the parsers skip a last line that
        // has no newline.
        if (filled == sizeof text) break;
    }
    // close may change errno, so the read's errno is kept for the caller. At end of file errno is
    // whatever it was before, which is why freePort clears it first.
    const int err = errno;
    ::close(fd);
    errno = err;
    return filled;
}

// Index 0 is the file itself, others get a suffix: "status", "status.1", "status.2".
std::string statusFilePath(const std::string& first, int index) {
    return index == 0 ? first : first + "." + std::to_string(index);
}

bool decimalValue(const std::string& word, long& value) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(word.c_str(), &end, 10);
    // Only a whole word that is a non-negative base-10 number passes: "0004" gives 4, while "4x",
    // "-1" and an overflowing value are rejected.
    return errno == 0 && end && *end == '\0' && value >= 0;
}

}  // namespace

// Returns 0 on success or an errno value; `opened` tells an open failure from a write failure, so
// callers can log them apart.
int writeControlFile(const std::string& path, const std::string& text, bool& opened) {
    opened = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    opened = true;
    const ssize_t written = ::write(fd, text.data(), text.size());
    // A write that reports no bytes without setting errno becomes EIO, so a failure never comes
    // back as 0.
    const int err = written > 0 ? 0 : (errno ? errno : EIO);
    ::close(fd);
    return err;
}

// Speeds 0, 1 and 2 become codes 1, 2 and 3; any higher speed becomes 5. So speed 2 gives 3 and
// speed 3 gives 5.
unsigned kernelSpeedCode(uint8_t deviceSpeed) { return deviceSpeed <= 2 ? deviceSpeed + 1u : 5u; }

// Skips the header line, then takes the first whole line whose status word is 4 and returns its
// port. In the new layout the line must also be on the wanted hub: "ss" for code 5, "hs" for any
// other. For example, "hs 0003 4 ..." with speed code 3 returns 3. Returns -1 when no line
// matches.
int findFreeVhciPort(const char* text, size_t length, bool newLayout, unsigned speedCode) {
    const char* end = text + length;
    const char* line = static_cast<const char*>(std::memchr(text, '\n', length));
    if (!line) return -1;  // the header line alone, or nothing
    ++line;
    const char* wantedHub = speedCode == 5 ? "ss" : "hs";
    while (line < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!lineEnd) break;  // cut short by the read: not a whole line
        std::string words[3];
        // The new layout needs hub, port and status; the old one only port and status. A line with
        // fewer words is skipped.
        const size_t wanted = newLayout ? 3 : 2;
        if (splitWords(line, lineEnd, words, wanted) == wanted) {
            const std::string& port = newLayout ? words[1] : words[0];
            const std::string& status = newLayout ? words[2] : words[1];
            long portValue = 0, statusValue = 0;
            // The INT32_MAX bound keeps the cast to int below from overflowing.
            if ((!newLayout || words[0] == wantedHub) && decimalValue(status, statusValue) && statusValue == 4 &&
                decimalValue(port, portValue) && portValue <= INT32_MAX)
                return static_cast<int>(portValue);
        }
        line = lineEnd + 1;
    }
    return -1;
}

// Finds the line for `port`. Only status 6 with a fourth value counts, and the device id there is
// hex. For example, new-layout line "hs 0002 6 002 00010002" matches port 2 with devid 0x10002. A
// line for the port that does not match gives `other`. `unlisted` means the port is not in this
// text, so the caller tries the next file.
VhciPortHolder vhciPortHolder(const char* text, size_t length, bool newLayout, uint32_t port, unsigned devid) {
    const char* end = text + length;
    const char* line = static_cast<const char*>(std::memchr(text, '\n', length));
    if (!line) return VhciPortHolder::unlisted;
    ++line;
    // "[hub] port status speed devid sockfd busid"; the device's id is shown
    // only once the kernel uses it (status 6).
    constexpr long statusUsed = 6;
    const size_t first = newLayout ? 1 : 0;
    while (line < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!lineEnd) break;
        std::string words[5];
        // The word limit stops before sockfd and busid, which are never needed.
        const size_t count = splitWords(line, lineEnd, words, first + 4);
        long portValue = 0;
        if (count >= first + 2 && decimalValue(words[first], portValue) && portValue == static_cast<long>(port)) {
            long status = 0;
            if (count < first + 4 || !decimalValue(words[first + 1], status) || status != statusUsed)
                return VhciPortHolder::other;
            char* parsedEnd = nullptr;
            errno = 0;
            const unsigned long shown = std::strtoul(words[first + 3].c_str(), &parsedEnd, 16);
            const bool same = errno == 0 && parsedEnd && *parsedEnd == '\0' && shown == devid;
            return same ? VhciPortHolder::device : VhciPortHolder::other;
        }
        line = lineEnd + 1;
    }
    return VhciPortHolder::unlisted;
}

std::string vhciAttachLine(uint32_t port, int socketFd, unsigned devid, unsigned speedCode) {
    char line[64];
    std::snprintf(line, sizeof line, "%u %d %u %u", port, socketFd, devid, speedCode);
    return line;
}

// New layout: walks status, status.1 and on until a file has a free port. A missing file (ENOENT)
// then means every file was searched. Old layout: the one file decides. Returns -1 with `why` set
// on any failure.
int VhciHost::freePort(unsigned speedCode, wxString& why) const {
    const VhciFiles files = vhciFiles(newLayout);
    char text[statusReadLimit];
    for (int index = 0;; ++index) {
        bool opened = false;
        // Cleared so that `err` reflects only this read; an empty file can leave it 0.
        errno = 0;
        const size_t filled = readStatusFile(statusFilePath(files.status, index), text, opened);
        const int err = errno;
        if (!opened) {
            if (!newLayout) {
                wxLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?",
                           static_cast<unsigned long>(err));
                why = "the vhci_hcd status cannot be read";
            } else if (err == ENOENT) {
                wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
                why = "no free vhci_hcd port";
            } else {
                wxLogMessage("Error %lu reading vhci_hcd status", static_cast<unsigned long>(err));
                why = "the vhci_hcd status cannot be read";
            }
            return -1;
        }
        if (filled == 0) {
            if (newLayout)
                wxLogError("Error %lu determining free virtual port", static_cast<unsigned long>(err));
            else
                wxLogError("Error %lu reading free virtual port", static_cast<unsigned long>(err));
            why = "the vhci_hcd status cannot be read";
            return -1;
        }
        // On a miss the new layout goes on to the next file.
        const int port = findFreeVhciPort(text, filled, newLayout, speedCode);
        if (port >= 0) return port;
        if (!newLayout) {
            why = "no free vhci_hcd port";
            return port;
        }
    }
}

// Writes one line "port fd devid speed", all decimal: vhciAttachLine(3, 7, 65538, 3) gives "3 7
// 65538 3". The status file shows the same devid in hex.
bool VhciHost::attach(uint32_t port, int socketFd, unsigned devid, unsigned speedCode, wxString& why) const {
    bool opened = false;
    const std::string line = vhciAttachLine(port, socketFd, devid, speedCode);
    const int err = writeControlFile(vhciFiles(newLayout).attach, line, opened);
    if (!err) return true;
    if (!opened)
        wxLogError("Open error %lu while attaching device to the virtual host controller",
                   static_cast<unsigned long>(err));
    else
        wxLogError("Write error %lu while attaching device to the virtual host controller",
                   static_cast<unsigned long>(err));
    why = "vhci_hcd refused the attach: " + wxString::FromUTF8(std::strerror(err));
    return false;
}

VhciPortHolder VhciHost::portHolder(uint32_t port, unsigned devid) const {
    const std::string first = vhciFiles(newLayout).status;
    char text[statusReadLimit];
    // The old layout has one file; the new one as many as it needs.
    for (int index = 0; newLayout || index == 0; ++index) {
        bool opened = false;
        const size_t filled = readStatusFile(statusFilePath(first, index), text, opened);
        if (!opened || filled == 0) break;
        const VhciPortHolder holder = vhciPortHolder(text, filled, newLayout, port, devid);
        if (holder != VhciPortHolder::unlisted) return holder;
    }
    return VhciPortHolder::unlisted;
}

void VhciHost::detach(uint32_t port, unsigned devid, uint32_t address) const {
    // The port may have been freed and given to another device since: only
    // a port whose status line still names this device is detached. Without
    // the write, the shut-down socket makes the kernel let go of it anyway.
    if (portHolder(port, devid) != VhciPortHolder::device) {
        wxLogMessage("Virtual port %u no longer holds device %u, it is not detached", port, address);
        return;
    }
    bool opened = false;
    // The detach file takes just the port number as decimal text.
    const int err = writeControlFile(vhciFiles(newLayout).detach, std::to_string(port), opened);
    if (!err) return;
    if (!opened)
        wxLogError("Open error %lu when detaching device from virtual host controller",
                   static_cast<unsigned long>(err));
    else
        wxLogError("Write error %lu when detaching device from virtual host controller",
                   static_cast<unsigned long>(err));
    wxLogError("Failed to detach device from vhci_hcd");
}

bool usesNewVhciLayout(int kernelMajor, int kernelMinor) {
    // 4.12 is still the old layout; 4.13 and 5.0 use the new one.
    return kernelMajor > 4 || (kernelMajor == 4 && kernelMinor > 12);
}

// "5.15.0-91" gives 5 and 15. Any part sscanf cannot parse stays 0, which selects the old layout.
void parseKernelRelease(const char* release, int& major, int& minor) {
    major = 0;
    minor = 0;
    char rest[2];
    std::sscanf(release, "%d.%d.%1s", &major, &minor, rest);
}

VhciFiles vhciFiles(bool newLayout) {
    // For example, with the new layout the status file is /sys/devices/platform/vhci_hcd.0/status.
    const std::string dir = std::string("/sys/devices/platform/vhci_hcd") + (newLayout ? ".0" : "");
    return VhciFiles{dir + "/status", dir + "/attach", dir + "/detach"};
}

bool runningKernelUsesNewVhciLayout() {
    int major = 0, minor = 0;
    parseKernelRelease(os::kernelRelease().c_str(), major, minor);  // empty when uname failed: old layout
    return usesNewVhciLayout(major, minor);
}

// The driver directory must exist. This process also needs write access to attach and detach and
// read access to status, as access() judges them by the real user and group ids.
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
    // Depth is bounded at 8 levels below the drivers directory.
    if (depth > 8) return false;
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    std::vector<std::string> subdirs;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so a link named vhci_hcd* counts by its own name and linked
        // directories are not entered.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            subdirs.push_back(path);
        } else if (fnmatch("vhci_hcd*", e->d_name, 0) == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    // Subdirectories are searched only after this directory is closed, so one directory handle is
    // open per level at a time.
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
    // lstat makes a link to a directory fail. The owner must be root, and neither group nor others
    // may have write permission.
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `prefix`: "" for the working directory (the texts then name the files as
// the user sees them there), else the directory and a "/".
bool loadPair(const std::string& prefix, const ResponseOutputter& out) {
    // usbip-core.ko is loaded before vhci-hcd.ko, and the first failure stops the pair. Loading
    // counts as success only once the driver entry shows up under sysfs.
    const std::string core = prefix + "usbip-core.ko";
    const std::string hcd = prefix + "vhci-hcd.ko";
    if (!loadModule(core.c_str(), out) || !loadModule(hcd.c_str(), out)) return false;
    return driverPresent();
}

// Runs the system's modprobe by its absolute path, without a shell.
void runModprobe() {
    // The first executable path is run. Its result is not checked: the caller checks driverPresent
    // again afterwards.
    for (const char* path : {"/usr/sbin/modprobe", "/sbin/modprobe"}) {
        if (access(path, X_OK) != 0) continue;
        os::runProgram({path, "vhci-hcd"});
        return;
    }
}

// The text goes to the outputter when one is set, and always to the log.
void reportFailure(const ResponseOutputter& out, const wxString& text) {
    if (out) out(text);
    wxLogError("%s", text);
}

// init_module error numbers get texts for module loading; other numbers fall back to strerror.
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

// Order: a driver already present, then modprobe, then the working directory, then
// /system/lib/modules.
bool preloadClientDriver(const ResponseOutputter& out) {
    if (driverPresent()) return true;
    runModprobe();
    if (driverPresent()) return true;
    char cwd[4096];
    // An empty string when getcwd fails; that entry is then skipped.
    const std::string here = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    const std::string system = "/system/lib/modules";
    for (const std::string& dir : {here, system}) {
        // The working directory gets an empty prefix, so the files are named relative to it.
        const std::string prefix = dir == here ? std::string() : dir + "/";
        if (dir.empty() || !fileExists(dir + "/usbip-core.ko") || !fileExists(dir + "/vhci-hcd.ko")) continue;
        // A directory that fails the ownership check is reported, and the next one is tried.
        if (!trustedModuleDirectory(dir)) {
            reportFailure(out, wxString::Format("Not loading kernel modules from %s: the directory must belong to "
                                                "root and must not be writable by others",
                                                wxString::FromUTF8(dir)));
            continue;
        }
        // The first directory with both files that passes the check decides the result. If loading
        // from it fails, the later directory is not tried.
        return loadPair(prefix, out);
    }
    return false;
}

// Each failure reports two lines: the specific one, then "Cannot read" from `cannotRead`.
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
        reportFailure(out,
                      wxString::Format("Failed to load driver %s, %d (%s)", name, err, wxString(std::strerror(err))));
        return cannotRead(err);
    }
    long size = -1;
    // The size comes from seeking to the end. A failed seek leaves -1, which is handled as an
    // empty file.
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
        reportFailure(
            out, wxString::Format("Failed to read entire driver %s, %d (%s)", name, err, wxString(std::strerror(err))));
        std::fclose(file);
        return cannotRead(err);
    }
    std::fclose(file);
    // The whole image goes to init_module with an empty parameter string.
    const long result = syscall(SYS_init_module, image.data(), image.size(), "");
    if (result == 0) return true;
    const int err = errno;
    reportFailure(out, wxString::Format("init_module error inserting '%s': %ld %s. Your kernel probably was not "
                                        "compiled with dynamic module loading functionality",
                                        name, result, wxString(initModuleReason(err))));
    return false;
}
