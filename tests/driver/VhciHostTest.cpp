/*
 * Tests the helpers for the kernel's virtual USB host controller. A kernel release string is
 * parsed into major and minor numbers, and these pick one of two sysfs directory layouts. The
 * controller's status text, in either layout, is scanned for a free port of a matching speed or
 * for the holder of a given port. Status tables are built by hand, and the newer layout carries a
 * leading hub column.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
        // Both start at -1, which shows that a release with no numbers writes 0 rather than
        // leaving them untouched: "generic" and "" give 0.0, and "7" gives 7 with its missing
        // minor read as 0.
        int major = -1, minor = -1;
        parseKernelRelease(c.release, major, minor);
        EXPECT_EQ(major, c.major) << c.release;
        EXPECT_EQ(minor, c.minor) << c.release;
        // The new layout starts at 4.13: 4.12 and 3.18 stay old, while 4.13 and every later major
        // such as 5.10 or 7 switch.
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

namespace {

// ---- the controller's status files ----

const char* const newStatusHeader = "hub port sta spd dev      sockfd local_busid\n";

std::string newLine(const char* hub, int port, int status) {
    char line[80];
    std::snprintf(line, sizeof line, "%s  %04d %03d 000 00000000 000000 0-0\n", hub, port, status);
    return line;
}

TEST(VhciStatus, FreePortOfTheRightKind) {
    std::string hsUsedSsFree = newStatusHeader;
    // Ports 0 to 7 are hs rows, all in use (6), and ports 8 to 15 are ss rows, all free (4). Speed
    // code 3 therefore finds nothing (-1), while code 5 gets port 8.
    for (int p = 0; p < 8; ++p) hsUsedSsFree += newLine("hs", p, 6);
    for (int p = 8; p < 16; ++p) hsUsedSsFree += newLine("ss", p, 4);
    std::string mixed = newStatusHeader + newLine("hs", 0, 6) + newLine("hs", 1, 4) + newLine("ss", 2, 4);
    const std::string oldText =
        "port sta spd dev      socket           local_busid\n"
        "0000 006 003 00010002 ffff8880 1-1\n"
        "0001   004 000 00000000 0000000000000000 0-0\n";
    struct Case {
        const std::string& text;
        bool newLayout;
        unsigned speedCode;
        int port;
    };
    // In mixed, codes 1 and 2 both pick port 1, the free hs row after the used port 0, and code 5
    // picks ss port 2. The old layout has no hub column, so its free port 1 serves codes 5 and 3
    // alike, even with extra spaces before its status.
    const Case cases[] = {
        {hsUsedSsFree, true, 3, -1}, {hsUsedSsFree, true, 5, 8}, {mixed, true, 2, 1},    {mixed, true, 1, 1},
        {mixed, true, 5, 2},         {oldText, false, 5, 1},     {oldText, false, 3, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(findFreeVhciPort(c.text.data(), c.text.size(), c.newLayout, c.speedCode), c.port)
            << c.text << " speed " << c.speedCode;
}

// A port is this device's only while its line shows it in use (6) with the
// device's id; a port being attached (5) shows no id and may be another's.
TEST(VhciStatus, PortHolderIsNamedByTheDeviceId) {
    // The dev column is hex, so port 8's 000000fe matches id 254. Port 9's row ends without a
    // newline and is unlisted, like port 7, which has no row. Attaching port 2 and free port 3
    // both count as other.
    const std::string text = std::string(newStatusHeader) + "hs  0000 006 002 00000004 000012 3-1\n" +
                             "hs  0001 006 002 00000005 000013 3-2\n" + newLine("hs", 2, 5) + newLine("hs", 3, 4) +
                             "ss  0008 006 005 000000fe 000014 4-1\n" + "hs  0009 006 002 0000000";
    const std::string oldText =
        "port sta spd dev      socket           local_busid\n"
        "0000 006 003 00000004 ffff8880 1-1\n"
        "0001 004 000 00000000 0000000000000000 0-0\n";
    struct Case {
        const std::string& text;
        bool newLayout;
        uint32_t port;
        unsigned devid;
        VhciPortHolder holder;
    };
    const Case cases[] = {
        {text, true, 0, 4, VhciPortHolder::device},     {text, true, 0, 5, VhciPortHolder::other},
        {text, true, 1, 4, VhciPortHolder::other},      {text, true, 2, 4, VhciPortHolder::other},
        {text, true, 3, 4, VhciPortHolder::other},      {text, true, 8, 254, VhciPortHolder::device},
        {text, true, 9, 0, VhciPortHolder::unlisted},   {text, true, 7, 4, VhciPortHolder::unlisted},
        {oldText, false, 0, 4, VhciPortHolder::device}, {oldText, false, 1, 4, VhciPortHolder::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vhciPortHolder(c.text.data(), c.text.size(), c.newLayout, c.port, c.devid), c.holder)
            << "port " << c.port << " devid " << c.devid;
}

TEST(VhciStatus, OnlyWholeLinesAfterTheHeaderCount) {
    const std::string header = newStatusHeader;
    EXPECT_EQ(findFreeVhciPort(header.data(), header.size(), true, 3), -1);
    EXPECT_EQ(findFreeVhciPort("hs  0003 004 000", 16, true, 3), -1);  // no header line at all
    // A read that stopped inside a line: "004" might have been "0040".
    const std::string cut = header + newLine("hs", 0, 6) + "hs  0001 004";
    EXPECT_EQ(findFreeVhciPort(cut.data(), cut.size(), true, 3), -1);
    // Short lines and odd words are skipped, not misread.
    const std::string odd = header + "hs\n" + "hs 0002\n" + "hs x 004\n" + "hs 0003 4\n";
    // Only the last row reads as a port number followed by a status, so port 3 with the one-digit
    // status 4 is found.
    EXPECT_EQ(findFreeVhciPort(odd.data(), odd.size(), true, 3), 3);
}

TEST(VhciStatus, AttachLineAndSpeedCodes) {
    // The four arguments are written in order as decimals separated by single spaces.
    // kernelSpeedCode maps 2 to 3, 3 to 5, 1 to 2, 0 to 1 and 4 to 5.
    EXPECT_EQ(vhciAttachLine(3, 17, 4, kernelSpeedCode(2)), "3 17 4 3");
    EXPECT_EQ(vhciAttachLine(8, 17, 4, kernelSpeedCode(3)), "8 17 4 5");
    EXPECT_EQ(vhciAttachLine(300, 9, 254, kernelSpeedCode(1)), "300 9 254 2");  // whole port number
    EXPECT_EQ(kernelSpeedCode(0), 1u);
    EXPECT_EQ(kernelSpeedCode(4), 5u);
}

}  // namespace
