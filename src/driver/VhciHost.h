// The kernel side of device attachment: the vhci_hcd controller's sysfs
// files for the running kernel (free ports, attach, detach, what the status
// files say) and getting its driver loaded.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Shows a failure to whoever started the client (its console or the caller).
using ResponseOutputter = std::function<void(const wxString&)>;

// Kernels up to 4.12 have one controller directory "vhci_hcd"; later ones
// number them ("vhci_hcd.0") and split the status over several files.
bool usesNewVhciLayout(int kernelMajor, int kernelMinor);

// The first two numbers of a release text such as "6.1.0-18-amd64"; fields
// that cannot be read stay 0 (which selects the old layout).
void parseKernelRelease(const char* release, int& major, int& minor);

struct VhciFiles {
    std::string status;  // the first status file
    std::string attach;
    std::string detach;
};
VhciFiles vhciFiles(bool newLayout);

// Layout of the running kernel (uname); old layout when uname fails.
bool runningKernelUsesNewVhciLayout();

constexpr const char* vhciDriverDir = "/sys/bus/platform/drivers/vhci_hcd";

// The driver directory exists and the controller files of the running
// kernel's layout can be written (attach, detach) and read (status).
bool vhciAccessible();

// True when the vhci_hcd driver is present or could be loaded.
bool preloadClientDriver(const ResponseOutputter& out);
bool loadModule(const char* path, const ResponseOutputter& out);

// Writes `text` to a sysfs control file in one write; 0 or the errno.
// `opened` tells whether the failure came after the file was opened.
int writeControlFile(const std::string& path, const std::string& text, bool& opened);

// The speed number the kernel takes: 1 low, 2 full, 3 high, 5 super.
unsigned kernelSpeedCode(uint8_t deviceSpeed);

// The first free port of the right kind in the text of one status file
// (after its header line); -1 when there is none. A last line the read cut
// short is not parsed.
int findFreeVhciPort(const char* text, size_t length, bool newLayout, unsigned speedCode);

// "port socket devid speed", the line the attach file takes.
std::string vhciAttachLine(uint32_t port, int socketFd, unsigned devid, unsigned speedCode);

// What one status file's text says of `port`: in use by the device the
// client attached as `devid`, in use or being attached otherwise (or free),
// or not listed in this text. A last line the read cut short is not parsed.
enum class VhciPortHolder { device, other, unlisted };
VhciPortHolder vhciPortHolder(const char* text, size_t length, bool newLayout, uint32_t port, unsigned devid);

// The controller of one layout, through its sysfs files. Every call reads
// or writes the files anew: the kernel changes them under the client.
class VhciHost {
public:
    explicit VhciHost(bool newLayout = false) : newLayout(newLayout) {}

    bool usesNewLayout() const { return newLayout; }
    // The first free port for the speed, or -1 (logged) with the reason in
    // `why`.
    int freePort(unsigned speedCode, wxString& why) const;
    // Hands the kernel the socket `socketFd` for device `devid` at `port`;
    // false (logged) with the reason in `why`.
    bool attach(uint32_t port, int socketFd, unsigned devid, unsigned speedCode, wxString& why) const;
    // What the status files say of `port`.
    VhciPortHolder portHolder(uint32_t port, unsigned devid) const;
    // Writes the port to the detach file, when the kernel's status line of
    // that port still names `devid`; `address` (the device on its server)
    // names it in the log.
    void detach(uint32_t port, unsigned devid, uint32_t address) const;

private:
    bool newLayout;
};
