#include <gtest/gtest.h>

#include "driver/VhciHost.h"

TEST(VhciHost, KernelReleaseSelectsControllerLayout) {
    struct Case {
        const char* release;
        int major, minor;
        bool newLayout;
    };
    const Case cases[] = {
        {"4.12.14-lp151.28-default", 4, 12, false},
        {"4.13.0", 4, 13, true},
        {"5.10.0-28-amd64", 5, 10, true},
        {"6.1.0-18-amd64", 6, 1, true},
        {"3.18.140", 3, 18, false},
        {"generic", 0, 0, false},
        {"7", 7, 0, true},
        {"", 0, 0, false},
    };
    for (const Case& c : cases) {
        int major = -1, minor = -1;
        parseKernelRelease(c.release, major, minor);
        EXPECT_EQ(major, c.major) << c.release;
        EXPECT_EQ(minor, c.minor) << c.release;
        EXPECT_EQ(usesNewVhciLayout(major, minor), c.newLayout) << c.release;
    }
}

TEST(VhciHost, ControllerFilesOfEachLayout) {
    const VhciFiles oldFiles = vhciFiles(false);
    EXPECT_EQ(oldFiles.status, "/sys/devices/platform/vhci_hcd/status");
    EXPECT_EQ(oldFiles.attach, "/sys/devices/platform/vhci_hcd/attach");
    EXPECT_EQ(oldFiles.detach, "/sys/devices/platform/vhci_hcd/detach");
    const VhciFiles newFiles = vhciFiles(true);
    EXPECT_EQ(newFiles.status, "/sys/devices/platform/vhci_hcd.0/status");
    EXPECT_EQ(newFiles.attach, "/sys/devices/platform/vhci_hcd.0/attach");
    EXPECT_EQ(newFiles.detach, "/sys/devices/platform/vhci_hcd.0/detach");
}
