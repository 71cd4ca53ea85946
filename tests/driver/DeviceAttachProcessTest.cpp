// Using a device with the real client in a sandbox whose vhci_hcd is a set of
// stand-in files: what the client writes to the controller's attach and
// detach files, and what it tells the server when attaching cannot work.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <optional>
#include <string>
#include <vector>

#include "support/ClientProcess.h"
#include "support/Sandbox.h"
#include "support/TestServer.h"
#include "support/TimeScale.h"

using namespace std::chrono_literals;
using kxtest::Sandbox;
using kxtest::VhciLayout;

namespace {

constexpr const char* client = Sandbox::clientPath;
constexpr std::uint32_t deviceAddress = 5;
const std::string deviceNumber = std::to_string((std::uint64_t{1} << 32) + deviceAddress);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

struct ClientSetup {
    VhciLayout layout = VhciLayout::New;
    std::string deviceJson = "{}";           // fields of the lent device over the defaults
    std::vector<std::string> launcher = {};  // run the client through this (e.g. setarch)
    int pingTimeoutSeconds = 0;              // 0: short, so that a server that goes away is noticed soon
};

class DeviceAttachProcess : public ::testing::Test {
protected:
    void SetUp() override { KX_SKIP_WITHOUT_SANDBOX(); }

    void start(const ClientSetup& setup) {
        kxtest::SandboxOptions options;
        options.vhci = setup.layout;
        box = std::make_unique<Sandbox>(options);
        TestServer::Options serverOptions;
        serverOptions.netnsPid = box->holderPid();
        std::string device = setup.deviceJson;
        device.insert(1, "\"address\": " + std::to_string(deviceAddress) + (device.size() > 2 ? ", " : ""));
        serverOptions.scenarioJson = "{\"devices\": [" + device + "]}";
        ASSERT_TRUE(server.start(serverOptions)) << server.error();
        // A server that goes away is noticed by the ping time-out: short here.
        const int pingTimeout =
            setup.pingTimeoutSeconds ? setup.pingTimeoutSeconds : static_cast<int>(3 * kxtest::timeScale());
        box->writeFile("/tmp/home/.kxui", "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(server.port()) +
                                              "\n[Transport]\nPingTimeout=" + std::to_string(pingTimeout) + "\n");
        std::vector<std::string> args = setup.launcher;
        args.insert(args.end(), {client, "-l", "/tmp/client.log", "-e"});
        clientProcess = box->spawn(args);
        ASSERT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "IPC available at"))
            << box->readFile("/tmp/client.log");
        ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control("LIST").out, "Kx Product"); }, 20s))
            << control("LIST").out;
    }

    void TearDown() override {
        if (!box || !clientProcess.valid() || clientProcess.reaped()) return;
        control("EXIT");
        kxtest::expectCleanExit(clientProcess, 20s);
    }

    kxtest::RunResult control(const std::string& command) { return box->run({client, "-t", command}, 20s); }

    std::string controllerFile(VhciLayout layout, const char* name) {
        return box->readFile(Sandbox::vhciDir(layout) + "/" + name);
    }
    void clearControllerFile(VhciLayout layout, const char* name) {
        box->writeFile(Sandbox::vhciDir(layout) + "/" + name, "", 0200);
    }
    // The attach line, once the driver has written it: "OK" to USE comes
    // with the server's bind answer, and the driver attaches after that.
    std::vector<std::string> attachWords(VhciLayout layout) {
        std::vector<std::string> line;
        kxtest::waitUntil([&] { return (line = words(controllerFile(layout, "attach"))).size() >= 4; }, 20s);
        return line;
    }

    // The server was asked to take the device back.
    bool stopUsingSent() { return server.waitForFrame(1, 35, 20s).has_value(); }
    // Requests of `type` about `address` the server received, once there are
    // at least `count` (within the wait).
    // Any address when `address` is unset.
    size_t requestsAbout(int type, std::optional<std::uint32_t> address, size_t count) {
        size_t n = 0;
        server.waitForFrames(
            [&](const std::vector<TestServer::Frame>& all) {
                n = 0;
                for (const auto& f : all) n += f.type == type && (!address || f.address() == *address);
                return n >= count;
            },
            20s);
        return n;
    }
    // A device the server announces but never answers requests about, with
    // the product id `productId` (and the vendor id 1d6b).
    std::string announceUnansweredDevice(std::uint32_t address, int productId = 0x0104) {
        const std::string product = "Unanswered " + std::to_string(address);
        EXPECT_TRUE(server.command("send_device 1 {\"address\": " + std::to_string(address) + ", \"product\": \"" +
                                   product + "\", \"product_id\": " + std::to_string(productId) + "}"));
        const std::string number = std::to_string((std::uint64_t{1} << 32) + address);
        EXPECT_TRUE(kxtest::waitUntil([&] { return contains(control("LIST").out, product); }, 20s))
            << control("LIST").out;
        return number;
    }

    // USE fails with this reason after the server lent the device.
    void expectUseFails(const std::string& reason) {
        const kxtest::RunResult use = control("USE," + deviceNumber);
        EXPECT_EQ(use.out, "FAILED: " + reason + "\n") << box->readFile("/tmp/client.log");
        EXPECT_EQ(use.exitCode, 1);
    }

    // What the kernel shows once it uses an attached device: the status line
    // of the attach's port names the attach's device id. `file` is the
    // status file holding that port.
    void kernelUses(VhciLayout layout, const std::vector<std::string>& attach, const char* file = "status") {
        ASSERT_EQ(attach.size(), 4u);
        const std::string path = Sandbox::vhciDir(layout) + "/" + file;
        const std::string text = box->readFile(path);
        std::string out;
        bool found = false;
        size_t begin = 0;
        for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
            std::string line = text.substr(begin, end - begin);
            const std::vector<std::string> w = words(line);
            const size_t portWord = layout == VhciLayout::New ? 1 : 0;
            if (begin > 0 && w.size() > portWord + 2 && std::stoi(w[portWord]) == std::stoi(attach[0])) {
                char used[96];
                std::snprintf(used, sizeof used, "%s%s 006 002 %08x %06d 3-1", layout == VhciLayout::New ? "hs  " : "",
                              w[portWord].c_str(), static_cast<unsigned>(std::stoul(attach[2])), std::stoi(attach[1]));
                line = used;
                found = true;
            }
            out += line + "\n";
        }
        ASSERT_TRUE(found) << text;
        box->writeFile(path, out, 0444);
    }
    // The kernel let go of every device: every port is free again.
    void kernelReleases(VhciLayout layout) {
        box->writeFile(Sandbox::vhciDir(layout) + "/status", Sandbox::vhciStatusText(layout), 0444);
    }

    std::unique_ptr<Sandbox> box;
    TestServer server;
    kxtest::Process clientProcess;
};

TEST_F(DeviceAttachProcess, UseAttachesStopUsingAndExitDetach) {
    start({});
    const kxtest::RunResult use = control("USE," + deviceNumber);
    ASSERT_EQ(use.out, "OK\n") << box->readFile("/tmp/client.log");
    auto use25 = server.waitForFrame(1, 25, 1s);
    ASSERT_TRUE(use25);
    EXPECT_EQ(use25->address(), deviceAddress);
    EXPECT_EQ(use25->payloadLength(), 0u);

    // "port socket devid speed": the first free high-speed port, the first
    // local address, high speed.
    const std::vector<std::string> attach = attachWords(VhciLayout::New);
    ASSERT_EQ(attach.size(), 4u) << controllerFile(VhciLayout::New, "attach");
    EXPECT_EQ(attach[0], "0");
    EXPECT_GT(std::stoi(attach[1]), 2);
    EXPECT_EQ(attach[2], "4");
    EXPECT_EQ(attach[3], "3");
    EXPECT_EQ(controllerFile(VhciLayout::New, "detach"), "");
    kernelUses(VhciLayout::New, attach);

    ASSERT_EQ(control("STOP USING," + deviceNumber).out, "OK\n");
    ASSERT_TRUE(server.waitForFrame(1, 35, 1s));
    ASSERT_TRUE(kxtest::waitForFileText(*box, Sandbox::vhciDir(VhciLayout::New) + "/detach", "0"));
    EXPECT_EQ(controllerFile(VhciLayout::New, "detach"), "0");
    kernelReleases(VhciLayout::New);

    // In use again through the host form of the address, then EXIT: the
    // device is detached before the client ends, with status 0.
    clearControllerFile(VhciLayout::New, "attach");
    clearControllerFile(VhciLayout::New, "detach");
    const kxtest::RunResult again = control("USE,kxserver-host.5");
    ASSERT_EQ(again.out, "OK\n") << box->readFile("/tmp/client.log");
    kernelUses(VhciLayout::New, attachWords(VhciLayout::New));
    ASSERT_EQ(control("EXIT").out, "OK\n");
    kxtest::expectCleanExit(clientProcess, 20s);
    EXPECT_EQ(controllerFile(VhciLayout::New, "detach"), "0");
}

TEST_F(DeviceAttachProcess, UseWithAPasswordAsTheFirstUseAttaches) {
    // No plain use came before: the password form alone must find a driver
    // for the server's bind answer.
    ClientSetup setup;
    setup.deviceJson = "{\"password\": \"s3cret\"}";
    start(setup);
    const kxtest::RunResult use = control("USE," + deviceNumber + ",s3cret");
    EXPECT_EQ(use.out, "OK\n") << box->readFile("/tmp/client.log");
    EXPECT_EQ(attachWords(VhciLayout::New).size(), 4u) << box->readFile("/tmp/client.log");
}

TEST_F(DeviceAttachProcess, SecondBindAnswerDoesNotAttachTwice) {
    start({});
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    ASSERT_EQ(attachWords(VhciLayout::New).size(), 4u);
    clearControllerFile(VhciLayout::New, "attach");
    // Nobody asked for this one: ignored, and the device this client holds
    // is not given back.
    ASSERT_TRUE(server.command("bind_answer 1 " + std::to_string(deviceAddress)));
    EXPECT_TRUE(
        kxtest::waitForFileText(*box, "/tmp/client.log", "unasked bind answer (status 1) for device 5 ignored"));
    EXPECT_FALSE(contains(box->readFile("/tmp/client.log"), "the device is given back"));
    // Asked again: held already, so the server is asked nothing and nothing
    // is attached again. A nickname request sent after it shows that no
    // use request went before it.
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    ASSERT_EQ(control("DEVICE RENAME," + deviceNumber + ",held").out, "OK\n");
    ASSERT_TRUE(server.waitForFrame(1, 42, 20s)) << box->readFile("/tmp/client.log");
    size_t uses = 0;
    for (const auto& f : server.frames()) uses += f.type == 25;
    EXPECT_EQ(uses, 1u);
    EXPECT_EQ(controllerFile(VhciLayout::New, "attach"), "");
    EXPECT_FALSE(server.waitForFrame(1, 35, 1ms));  // and it stays in use
}

TEST_F(DeviceAttachProcess, DeviceTakenAwayByAnotherPartyIsDetached) {
    start({});
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    kernelUses(VhciLayout::New, attachWords(VhciLayout::New));
    ASSERT_TRUE(server.command("kick 1 " + std::to_string(deviceAddress)));
    EXPECT_TRUE(kxtest::waitForFileText(*box, Sandbox::vhciDir(VhciLayout::New) + "/detach", "0"));
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "You were just kicked off 'Kx Product'"))
        << box->readFile("/tmp/client.log");
}

TEST_F(DeviceAttachProcess, ClosedConnectionDetachesItsDevices) {
    start({});
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    kernelUses(VhciLayout::New, attachWords(VhciLayout::New));
    ASSERT_TRUE(server.command("close 1"));
    EXPECT_TRUE(kxtest::waitForFileText(*box, Sandbox::vhciDir(VhciLayout::New) + "/detach", "0"))
        << box->readFile("/tmp/client.log");
}

// However the server ends the stream, its devices are detached then, not at
// a ping time-out (here far beyond the wait).
TEST_F(DeviceAttachProcess, StreamThatTheServerEndsDetachesItsDevicesAtOnce) {
    for (const char* end : {"close 1", "reset 1"}) {
        SCOPED_TRACE(end);
        ClientSetup setup;
        setup.pingTimeoutSeconds = 1200;
        start(setup);
        ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
        kernelUses(VhciLayout::New, attachWords(VhciLayout::New));
        ASSERT_TRUE(server.command(end));
        EXPECT_TRUE(kxtest::waitForFileText(*box, Sandbox::vhciDir(VhciLayout::New) + "/detach", "0"))
            << box->readFile("/tmp/client.log");
        EXPECT_FALSE(contains(box->readFile("/tmp/client.log"), "Server ping timeout"));
        ASSERT_EQ(control("EXIT").out, "OK\n");
        kxtest::expectCleanExit(clientProcess, 20s);
        server.stop();
    }
}

TEST_F(DeviceAttachProcess, SuperSpeedTakesASuperSpeedPort) {
    start({VhciLayout::New, "{\"speed\": 3}"});
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    const std::vector<std::string> attach = attachWords(VhciLayout::New);
    ASSERT_EQ(attach.size(), 4u);
    EXPECT_EQ(attach[0], "8");  // the stand-in's first "ss" port
    EXPECT_EQ(attach[3], "5");
}

TEST_F(DeviceAttachProcess, OldControllerLayoutOnAnOldKernel) {
    // An old kernel as uname reports it: the old layout, and no USB 3.
    start({VhciLayout::Old, "{}", {"/usr/bin/setarch", "x86_64", "--uname-2.6"}});
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    const std::vector<std::string> attach = attachWords(VhciLayout::Old);
    ASSERT_EQ(attach.size(), 4u) << box->readFile("/tmp/client.log");
    EXPECT_EQ(attach[0], "0");
    kernelUses(VhciLayout::Old, attach);
    ASSERT_EQ(control("STOP USING," + deviceNumber).out, "OK\n");
    EXPECT_TRUE(kxtest::waitForFileText(*box, Sandbox::vhciDir(VhciLayout::Old) + "/detach", "0"));
}

TEST_F(DeviceAttachProcess, SuperSpeedDeviceOnAnOldKernelIsGivenBack) {
    start({VhciLayout::Old,
           "{\"speed\": 3, \"device_name\": \"Fast Disk\"}",
           {"/usr/bin/setarch", "x86_64", "--uname-2.6"}});
    expectUseFails("a USB 3.0 device needs Linux kernel 4.13 or later");
    ASSERT_TRUE(stopUsingSent()) << box->readFile("/tmp/client.log");
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log",
                                        "\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub"));
    EXPECT_EQ(controllerFile(VhciLayout::Old, "attach"), "");
}

TEST_F(DeviceAttachProcess, NoFreePortGivesTheDeviceBack) {
    start({});
    std::string full = Sandbox::vhciStatusText(VhciLayout::New);
    for (size_t at = full.find(" 004 "); at != std::string::npos; at = full.find(" 004 ", at + 1))
        full.replace(at, 5, " 006 ");
    box->writeFile(Sandbox::vhciDir(VhciLayout::New) + "/status", full, 0444);
    expectUseFails("no free vhci_hcd port");
    ASSERT_TRUE(stopUsingSent()) << box->readFile("/tmp/client.log");
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log",
                                        "There are no more free vhci_hcd ports, this device cant be attached!"));
    EXPECT_EQ(controllerFile(VhciLayout::New, "attach"), "");
}

TEST_F(DeviceAttachProcess, FreePortsInLaterStatusFilesAndBeyondTheFirstTwoKilobytes) {
    start({});
    // status: 60 used high-speed ports (well over 2048 bytes), the last one
    // free; status.1 is not needed then.
    std::string text = "hub port sta spd dev      sockfd local_busid\n";
    char line[80];
    for (int port = 0; port < 60; ++port) {
        std::snprintf(line, sizeof line, "hs  %04d %s 000 00000000 000000 0-0\n", port, port == 59 ? "004" : "006");
        text += line;
    }
    ASSERT_GT(text.size(), 2048u);
    const std::string dir = Sandbox::vhciDir(VhciLayout::New);
    box->writeFile(dir + "/status", text, 0444);
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    const std::vector<std::string> attach = attachWords(VhciLayout::New);
    EXPECT_EQ(attach.at(0), "59");
    kernelUses(VhciLayout::New, attach);
    ASSERT_EQ(control("STOP USING," + deviceNumber).out, "OK\n");
    ASSERT_TRUE(kxtest::waitForFileText(*box, dir + "/detach", "59"));

    // Every port of the first file used: the next file's free port is taken.
    std::string used = "hub port sta spd dev      sockfd local_busid\n";
    for (int port = 0; port < 4; ++port) {
        std::snprintf(line, sizeof line, "hs  %04d 006 000 00000000 000000 0-0\n", port);
        used += line;
    }
    box->writeFile(dir + "/status", used, 0444);
    box->writeFile(dir + "/status.1",
                   "hub port sta spd dev      sockfd local_busid\n"
                   "ss  0040 004 000 00000000 000000 0-0\n"
                   "hs  0041 004 000 00000000 000000 0-0\n",
                   0444);
    clearControllerFile(VhciLayout::New, "attach");
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    EXPECT_EQ(attachWords(VhciLayout::New).at(0), "41");
}

TEST_F(DeviceAttachProcess, ShortBindAnswerIsAFailedAttach) {
    start({VhciLayout::New, "{\"bind_answer_length\": 1000}"});
    expectUseFails("the server's bind answer is too short to describe the device");
    ASSERT_TRUE(stopUsingSent()) << box->readFile("/tmp/client.log");
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "too short to describe the device"));
    EXPECT_EQ(controllerFile(VhciLayout::New, "attach"), "");
}

TEST_F(DeviceAttachProcess, RefusedAttachWriteFailsTheUseAndGivesTheDeviceBack) {
    start({});
    // Every write to it fails (ENOSPC), as a refused attach would.
    const std::string attach = box->path(Sandbox::vhciDir(VhciLayout::New) + "/attach");
    ASSERT_EQ(::unlink(attach.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/full", attach.c_str()), 0);
    expectUseFails("vhci_hcd refused the attach: No space left on device");
    ASSERT_TRUE(stopUsingSent()) << box->readFile("/tmp/client.log");
}

// The port to detach is checked against the kernel's status line first:
// once another device has the port, a STOP USING writes nothing.
TEST_F(DeviceAttachProcess, PortThatNowHoldsAnotherDeviceIsNotDetached) {
    start({});
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    std::vector<std::string> attach = attachWords(VhciLayout::New);
    ASSERT_EQ(attach.size(), 4u);
    attach[2] = "77";  // the id of someone else's device
    kernelUses(VhciLayout::New, attach);
    ASSERT_EQ(control("STOP USING," + deviceNumber).out, "OK\n");
    ASSERT_TRUE(stopUsingSent());
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "Virtual port 0 no longer holds device 5"))
        << box->readFile("/tmp/client.log");
    EXPECT_EQ(controllerFile(VhciLayout::New, "detach"), "");
}

// The kernel ends a device's stream (a protocol error, a detach by another
// program) by shutting down the socket the client gave it: the device is
// released and given back, and LIST shows it free again. No port is
// written: by then it may hold another device.
TEST_F(DeviceAttachProcess, DeviceWhoseStreamTheKernelEndsIsReleased) {
    start({});
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    const std::vector<std::string> attach = attachWords(VhciLayout::New);
    kernelUses(VhciLayout::New, attach);
    ASSERT_TRUE(contains(control("LIST").out, "(In-use by you)"));
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, clientProcess.pid(), 0));
    ASSERT_GE(pidfd, 0) << std::strerror(errno);
    const int kernelEnd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(attach[1]), 0));
    ::close(pidfd);
    ASSERT_GE(kernelEnd, 0) << std::strerror(errno);
    EXPECT_EQ(::shutdown(kernelEnd, SHUT_RDWR), 0);
    ::close(kernelEnd);
    ASSERT_TRUE(stopUsingSent()) << box->readFile("/tmp/client.log");
    EXPECT_TRUE(
        kxtest::waitForFileText(*box, "/tmp/client.log", "The USB/IP stream of device 5 on virtual port 0 ended"));
    EXPECT_TRUE(kxtest::waitUntil([&] { return !contains(control("LIST").out, "In-use"); }, 20s))
        << control("LIST").out;
    EXPECT_EQ(controllerFile(VhciLayout::New, "detach"), "");
}

// The server announces the device this client uses gone: it is detached
// (the port still holds it), and when the address comes back as a device of
// its own a use attaches that one.
TEST_F(DeviceAttachProcess, DeviceAnnouncedGoneIsDetachedAndItsAddressUsedAnew) {
    start({});
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    kernelUses(VhciLayout::New, attachWords(VhciLayout::New));
    clearControllerFile(VhciLayout::New, "attach");
    ASSERT_TRUE(server.command("send_device 1 {\"address\": 5, \"state\": 0}"));
    EXPECT_TRUE(kxtest::waitForFileText(*box, Sandbox::vhciDir(VhciLayout::New) + "/detach", "0"))
        << box->readFile("/tmp/client.log");
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "device 5, which this client uses, is gone"));
    kernelReleases(VhciLayout::New);

    ASSERT_TRUE(server.giveBack(1, deviceAddress));
    ASSERT_TRUE(kxtest::waitUntil([&] { return contains(control("LIST").out, "Kx Product"); }, 20s));
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    EXPECT_EQ(attachWords(VhciLayout::New).size(), 4u) << box->readFile("/tmp/client.log");
    EXPECT_FALSE(contains(box->readFile("/tmp/client.log"), "already attached"));
}

// The server announces the device this client uses as another client's,
// with no unbind answer first: the client lets it go as it does a device
// gone from its server (detached, logged, not given back, since it is not
// this client's to give), and uses it anew once it is free again.
TEST_F(DeviceAttachProcess, DeviceAnnouncedAsAnotherClientsIsDetached) {
    start({});
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    kernelUses(VhciLayout::New, attachWords(VhciLayout::New));
    ASSERT_TRUE(contains(control("LIST").out, "(In-use by you)"));
    clearControllerFile(VhciLayout::New, "attach");
    ASSERT_TRUE(
        server.command("send_device 1 {\"address\": 5, \"state\": 3, \"bound_uuid\": "
                       "\"00112233445566778899aabbccddeeff\", \"client_id\": \"other\"}"));
    EXPECT_TRUE(kxtest::waitForFileText(*box, Sandbox::vhciDir(VhciLayout::New) + "/detach", "0"))
        << box->readFile("/tmp/client.log");
    EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log",
                                        "device 5, which this client uses, is announced in use by another client"));
    const std::string list = control("LIST").out;
    EXPECT_TRUE(contains(list, "In-use by")) << list;
    EXPECT_FALSE(contains(list, "(In-use by you)")) << list;
    EXPECT_FALSE(server.waitForFrame(1, 35, 1ms));  // nothing to give back
    kernelReleases(VhciLayout::New);

    ASSERT_TRUE(server.giveBack(1, deviceAddress));
    ASSERT_TRUE(kxtest::waitUntil([&] { return !contains(control("LIST").out, "In-use"); }, 20s));
    ASSERT_EQ(control("USE," + deviceNumber).out, "OK\n") << box->readFile("/tmp/client.log");
    EXPECT_EQ(attachWords(VhciLayout::New).size(), 4u) << box->readFile("/tmp/client.log");
}

// A lend that comes after the use ended (USE timed out, or STOP USING while
// it was still asked for) goes back to the server and is never attached.
// The STOP USING, and the device announced free that it waits for, are sent
// while the USE waits behind a gate: they reach the main thread right after
// the use went out, however slow the machine, never after its time-out.
TEST_F(DeviceAttachProcess, LendAfterTheUseEndedIsGivenBack) {
    start({});
    constexpr std::uint32_t late = 9;
    const std::string number = announceUnansweredDevice(late);
    const std::string gateNumber = announceUnansweredDevice(7, 0x0107);
    kxtest::MainThreadGate gate(*box, "1d6b.0107");
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "after STOP USING" : "after the time-out");
        const size_t uses = requestsAbout(25, late, 0);
        const size_t stops = requestsAbout(35, late, 0);
        if (stopFirst) {
            ASSERT_TRUE(
                kxtest::waitUntil([&] { return kxtest::sleepingRequestThreads(clientProcess.pid()) == 0; }, 20s));
            ASSERT_NO_FATAL_FAILURE(gate.queue(gateNumber));
            ASSERT_TRUE(gate.reached()) << box->readFile("/tmp/client.log");
        }
        kxtest::Process use = box->spawn({client, "-t", "USE," + number});
        if (stopFirst) {
            ASSERT_TRUE(
                kxtest::waitUntil([&] { return kxtest::sleepingRequestThreads(clientProcess.pid()) == 2; }, 20s));
            kxtest::Process stop = box->spawn({client, "-t", "STOP USING," + number});
            ASSERT_TRUE(
                kxtest::waitUntil([&] { return kxtest::sleepingRequestThreads(clientProcess.pid()) == 3; }, 20s));
            ASSERT_TRUE(server.giveBack(1, late));  // what STOP USING waits for
            gate.open();
            ASSERT_GE(requestsAbout(25, late, uses + 1), uses + 1);
            ASSERT_GE(requestsAbout(35, late, stops + 1), stops + 1) << box->readFile("/tmp/client.log");
            EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "the use of device 9 is stopped"));
            ASSERT_TRUE(server.command("bind_answer 1 9 {\"device_info\": false}"));
            EXPECT_GE(requestsAbout(35, late, stops + 2), stops + 2) << box->readFile("/tmp/client.log");
            int status = 0;
            EXPECT_TRUE(stop.waitExit(status, 20s));
            EXPECT_TRUE(use.waitExit(status, 20s));
        } else {
            ASSERT_GE(requestsAbout(25, late, uses + 1), uses + 1);
            int status = 0;
            ASSERT_TRUE(use.waitExit(status, 20s));
            EXPECT_EQ(use.stdoutText(), "FAILED: API Timeout 3 sec\n");
            EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "was not answered in time"));
            ASSERT_TRUE(server.command("bind_answer 1 9 {\"device_info\": false}"));
            EXPECT_GE(requestsAbout(35, late, stops + 1), stops + 1) << box->readFile("/tmp/client.log");
        }
        EXPECT_TRUE(kxtest::waitForFileText(*box, "/tmp/client.log", "for device 9 ignored, the device is given back"));
        EXPECT_EQ(controllerFile(VhciLayout::New, "attach"), "") << box->readFile("/tmp/client.log");
        // Announced again, so that the next round's lend may go back too.
        ASSERT_TRUE(server.giveBack(1, late));
    }
}

// Unasked lends in bulk: one log line and one release per address until the
// server announces it again, whatever their number.
TEST_F(DeviceAttachProcess, FloodOfUnaskedLendsIsLoggedOnceAndGivenBackOnce) {
    start({});
    constexpr int lends = 2000;
    const size_t logBefore = box->readFile("/tmp/client.log").size();
    // Bind answers (39) with status 1.
    for (int i = 0; i < lends; ++i) ASSERT_TRUE(server.command("message 1 39 9 01000000"));
    // Announced after them, so shown once every one of them was judged; the
    // releases made meanwhile reach the server before a ping reply (15) made
    // later.
    announceUnansweredDevice(11);
    control("LIST");
    const size_t replies = requestsAbout(15, std::nullopt, 0);
    ASSERT_TRUE(server.command("server_ping 1"));
    ASSERT_GE(requestsAbout(15, std::nullopt, replies + 1), replies + 1);
    EXPECT_EQ(requestsAbout(35, 9, 0), 1u);
    const std::string log = box->readFile("/tmp/client.log");
    EXPECT_EQ(kxtest::countOf(log, "unasked bind answer"), 1);
    EXPECT_LT(log.size() - logBefore, 4096u) << log.substr(logBefore, 4096);
}

}  // namespace
