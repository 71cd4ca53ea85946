// The start script's check for vhci_hcd, run in a sandbox whose kernel
// driver directory and modprobe are the test's.
#include <gtest/gtest.h>

#include <string>

#include "support/Sandbox.h"

#ifndef KX_SOURCE_DIR
#error "KX_SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace std::chrono_literals;

const std::string script = std::string(KX_SOURCE_DIR) + "/scripts/vhci-check.sh";

}  // namespace

// Without vhci_hcd and without a module for it, the script says in plain
// words why the client cannot start, and fails; with either, it is silent.
TEST(VhciCheckScript, NoModuleIsAFailureThatSaysWhy) {
    KX_SKIP_WITHOUT_SANDBOX();
    const struct {
        const char* what;
        kxtest::VhciLayout layout;
        bool moduleFound;
        int exitCode;
    } cases[] = {
        {"no driver, no module", kxtest::VhciLayout::None, false, 1},
        {"no driver, a module", kxtest::VhciLayout::None, true, 0},
        {"driver there", kxtest::VhciLayout::New, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kxtest::SandboxOptions options;
        options.vhci = c.layout;
        options.copyClient = false;
        kxtest::Sandbox box(options);
        if (c.moduleFound)
            box.writeFile("/run/kxtest/sbin/modprobe", "#!/bin/sh\necho \"$*\" >> /run/kxtest/modprobe.log\nexit 0\n",
                          0755);
        const kxtest::RunResult r = box.run({"/bin/bash", script}, 20s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(r.out + r.err, "");
            continue;
        }
        EXPECT_NE(r.err.find("cannot start because the kernel's vhci_hcd module cannot be loaded"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("CONFIG_USBIP_VHCI_HCD"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("linux-image"), std::string::npos) << r.err;
        // It only looked: nothing was loaded.
        EXPECT_NE(box.readFile(kxtest::Sandbox::modprobeLog).find("--dry-run"), std::string::npos);
    }
}
