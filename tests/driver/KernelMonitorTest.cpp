#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/KernelMonitor.h"
#include "events/EventIds.h"
#include "os/Fd.h"
#include "support/TimeScale.h"

namespace {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/kxkmon.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made) path = made;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    void write(const std::string& relative, const std::string& content) const {
        const std::string full = path + "/" + relative;
        std::system(("mkdir -p '" + full.substr(0, full.rfind('/')) + "'").c_str());
        std::ofstream(full) << content;
    }
    std::string path;
};

// Status files as the two controller layouts write them: bus port 3-1 on
// port 2 and 13-1 on port 5 of the numbered controller, 3-1 on port 3 of
// the old single one.
void writeStatusFiles(const TempDir& dir) {
    dir.write("vhci_hcd.0/status",
              "hub port sta spd dev      sockfd local_busid\n"
              "hs  0000 004 000 00000000 000000 0-0\n"
              "hs  0001 004 000 00000000 000000 0-0\n"
              "hs  0002 006 003 00010002 000003 3-1\n"
              "hs  0005 006 003 00010003 000004 13-1\n"
              "ss  0015 006 005 00020001 000005 4-1\n");
    dir.write("vhci_hcd/status",
              "prt sta spd bus dev socket           local_busid\n"
              "000 004 000 000 000 0000000000000000 0-0\n"
              "003 006 003 001 002 ffff8881234a0000 3-1\n");
}

}  // namespace

TEST(KernelMonitor, EventTextsGiveNodesAndPorts) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    writeStatusFiles(dir);
    struct Case {
        const char* text;
        bool videoCaptures;  // what the stand-in video query answers
        int id;              // 0: nothing reported
        const char* name;    // nullptr: the text itself
        uint16_t port;
    };
    const std::string acm = "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0";
    const Case cases[] = {
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0", false, EVT_OS_SERIAL_PORT_ADDED,
         "/dev/ttyACM0", 3},
        // A local host controller, a removal, a controller name elsewhere.
        {"add@/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/tty/ttyACM0", false, 0, "", 0},
        {"remove@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0", false, 0, "", 0},
        {"add@/devices/virtual/tty/vhci_hcd.0/x/ttyACM0", false, 0, "", 0},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyUSB0", false, 0, "", 0},
        // Sound: the capture side only.
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1/pcmC1D0c", false, EVT_OS_SOUND_CAPTURE_ADDED,
         nullptr, 3},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1/pcmC1D0p", false, 0, "", 0},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card12/pcmC12D0c", false, 0, "", 0},
        // Video: reported with card and bus when the node captures; a
        // metadata node is not tried as a serial port either.
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/video4linux/video0", true, EVT_OS_VIDEO_DEVICE_ADDED,
         "/dev/video0 Cam usb-vhci_hcd.0-1", 3},
        {"add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/video4linux/ttyACM1", false, 0, "", 0},
        // Near-miss bus ids: 13-1 is not 3-1, and 3-1 is not 13-1.
        {"add@/devices/platform/vhci_hcd.0/usb3/13-1/13-1:1.0/tty/ttyACM2", false, EVT_OS_SERIAL_PORT_ADDED,
         "/dev/ttyACM2", 6},
        {"add@/devices/platform/vhci_hcd.0/usb3/1-1/1-1:1.0/tty/ttyACM3", false, EVT_OS_SERIAL_PORT_ADDED,
         "/dev/ttyACM3", 0},
        {"add@/devices/platform/vhci_hcd.0/usb4/4-1/4-1:1.0/tty/ttyACM4", false, EVT_OS_SERIAL_PORT_ADDED,
         "/dev/ttyACM4", 16},
        // A second controller is looked up in its own status file, which
        // is missing here.
        {"add@/devices/platform/vhci_hcd.1/usb5/5-1/5-1:1.0/tty/ttyACM5", false, EVT_OS_SERIAL_PORT_ADDED,
         "/dev/ttyACM5", 0},
        // The single controller of old kernels: the port leads its lines.
        {"add@/devices/platform/vhci_hcd/usb3/3-1/3-1:1.0/tty/ttyACM6", false, EVT_OS_SERIAL_PORT_ADDED, "/dev/ttyACM6",
         4},
    };
    for (const Case& c : cases) {
        kmon::Environment env;
        env.platformDir = dir.path;
        env.queryVideo = [&c](const std::string&, std::string& card, std::string& bus) {
            card = "Cam";
            bus = "usb-vhci_hcd.0-1";
            return c.videoCaptures;
        };
        kmon::Report report;
        const bool reported = kmon::classifyUevent(c.text, env, report);
        EXPECT_EQ(reported, c.id != 0) << c.text;
        if (!reported) continue;
        EXPECT_EQ(report.id, c.id) << c.text;
        EXPECT_EQ(report.osDeviceName, c.name ? c.name : c.text) << c.text;
        EXPECT_EQ(report.vhciPort, c.port) << c.text;
    }
    EXPECT_EQ(kmon::vhciPortOfUevent(acm, dir.path + "/missing"), 0);
}

TEST(KernelMonitor, VideoQueryRefusesNodesThatAreNotVideoDevices) {
    std::string card, bus;
    // A character device of another kind, a regular file, no file.
    EXPECT_FALSE(kmon::queryVideoNode("/dev/null", card, bus));
    EXPECT_FALSE(kmon::queryVideoNode("/etc/hostname", card, bus));
    EXPECT_FALSE(kmon::queryVideoNode("/dev/kx-no-such-node", card, bus));
}

// Only the kernel's own datagrams count: one that another process sends
// straight to the monitor's port is dropped, however good its text.
TEST(KernelMonitor, DatagramsFromProcessesAreIgnored) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    writeStatusFiles(dir);
    Mutex mutex;
    std::vector<kmon::Report> reports;
    kmon::Environment env;
    env.platformDir = dir.path;
    env.report = [&](const kmon::Report& report) {
        MutexLock lock(mutex);
        reports.push_back(report);
    };
    kmon::KernelMonitor monitor(env);
    monitor.start();
    const uint32_t port = monitor.portId();
    if (port == 0) GTEST_SKIP() << "no kernel event socket here";

    os::Fd sender(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    ASSERT_TRUE(sender.valid()) << std::strerror(errno);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    const char forged[] = "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0\0ACTION=add";
    if (sendto(sender.get(), forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        const int err = errno;
        if (err == EPERM) GTEST_SKIP() << "not allowed to send kernel event datagrams";
        FAIL() << std::strerror(err);
    }
    ASSERT_TRUE(monitor.waitForForeignDatagrams(1, kxtest::scaled(std::chrono::seconds(30))));
    {
        MutexLock lock(mutex);
        EXPECT_TRUE(reports.empty());
    }
    // The stop ends the idle wait at once; the join returns.
    monitor.stop();
    monitor.stop();
}
