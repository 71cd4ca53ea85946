// The kernel side of device attachment: where the vhci_hcd controller's sysfs
// files are for the running kernel, and getting its driver loaded.
#pragma once

#include <wx/string.h>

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
