#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/DebugLog.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/kxdebuglog.XXXXXX";
        if (const char* made = mkdtemp(pattern)) path = made;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

}  // namespace

TEST(DebugLog, MarkedLinesFollowTheMarkers) {
    const std::string on = "Dec 14 kx: kxui debug on 42, 1\n";
    const std::string off = "Dec 14 kx: kxui debug off 42, 0\n";
    struct Case {
        const char* what;
        std::string log;
        std::string expected;
    };
    const Case cases[] = {
        {"one run", "before\n" + on + "usb a\nusb b\n" + off + "after\n", on + "usb a\nusb b\n" + off},
        {"no start marker", "before\nusb a\n" + off, ""},
        {"no end marker: to the last line", "x\n" + on + "usb a\nusb b", on + "usb a\nusb b"},
        // A second start inside the range belongs to it; the first end closes.
        {"nested start", on + "a\n" + on + "b\n" + off + "c\n", on + "a\n" + on + "b\n" + off},
        {"a later start opens a new range", on + "a\n" + off + "b\n" + on + "c\n" + off,
         on + "a\n" + off + on + "c\n" + off},
        // Another run's markers are data, not bounds.
        {"other marker", "kxui debug on 7, 1\n" + on + "kxui debug off 7, 0\nd\n" + off,
         on + "kxui debug off 7, 0\nd\n" + off},
        {"end before start", off + "a\n" + on + "b\n", on + "b\n"},
        {"empty log", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(debuglog::markedLines(c.log, "42"), c.expected) << c.what;
}

TEST(DebugLog, ExtractionReplacesTheFileWithoutFollowingLinks) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string log = dir.path + "/syslog";
    const std::string out = dir.path + "/driver.log";
    const std::string victim = dir.path + "/victim";
    std::ofstream(log) << "a\nkxui debug on 9, 1\nusb\nkxui debug off 9, 0\nb\n";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);

    std::string what;
    ASSERT_EQ(debuglog::extract(log, out, "9", std::chrono::milliseconds(0), what), 0) << what;
    EXPECT_EQ(readFile(out), "kxui debug on 9, 1\nusb\nkxui debug off 9, 0\n");
    EXPECT_EQ(readFile(victim), "keep");
    struct stat info {};
    ASSERT_EQ(lstat(out.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DebugLog, MissingSystemLogIsReported) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string what;
    EXPECT_EQ(debuglog::extract(dir.path + "/no-syslog", dir.path + "/driver.log", "9", std::chrono::milliseconds(0),
                                what),
              ENOENT);
    EXPECT_NE(what.find("no-syslog"), std::string::npos) << what;
    EXPECT_NE(access((dir.path + "/driver.log").c_str(), F_OK), 0);
}
