#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// The lines of `log` that an extraction for `marker` copies out.
std::string extracted(const std::string& log, const std::string& marker, debuglog::ReadStats* stats = nullptr) {
    TempDir dir;
    if (dir.path.empty()) return "(no temporary directory)";
    std::ofstream(dir.path + "/syslog", std::ios::binary) << log;
    std::string what;
    const int err = debuglog::extract(dir.path + "/syslog", dir.path + "/driver.log", marker,
                                      std::chrono::milliseconds(0), what, nullptr, stats);
    if (err != 0) return "(error " + std::to_string(err) + ": " + what + ")";
    return readFile(dir.path + "/driver.log");
}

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
        {"the opening line never closes", "kxui 42, 1 and 42, 0\nusb\n" + off, "kxui 42, 1 and 42, 0\nusb\n" + off},
        {"empty log", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(extracted(c.log, "42"), c.expected) << c.what;
}

// A log of tens of MB is read a chunk at a time, holding no more than about
// a chunk, and the range comes out exactly, also where a mark, or the line
// that opens the range, is cut between two reads, and where lines are longer
// than a chunk.
TEST(DebugLog, LargeLogsAreReadAsAStream) {
    const std::string marker = "1765800000123456";
    const size_t chunk = debuglog::readChunk;
    std::string log;
    log.reserve(40u << 20);
    // Filler lines up to just before `at`, so that what follows starts there.
    auto fillTo = [&](size_t at) {
        size_t n = 0;
        while (log.size() + 80 < at)
            log += "Dec 15 08:00:00 host kernel: usbmon filler line " + std::to_string(n++) + "\n";
        log.append(at - log.size() - 1, '.');
        log += '\n';
    };
    fillTo(10u << 20);
    // An earlier run's markers: data, not bounds.
    log += "kernel: kxui debug on 1765700000000000, 1\nkernel: kxui debug off 1765700000000000, 0\n";
    // The opening line is longer than a chunk, and its mark sits across a
    // chunk boundary.
    const std::string opening = std::string(chunk + 100, 'x') + " kxui debug on " + marker + ", 1\n";
    const size_t openingMark = opening.find(marker);
    fillTo(((log.size() / chunk) + 3) * chunk - openingMark - 5);
    const size_t rangeBegin = log.size();
    log += opening;
    ASSERT_EQ((rangeBegin + openingMark + 5) % chunk, 0u);
    for (int i = 0; log.size() < rangeBegin + (12u << 20); ++i)
        log += "kernel: usb 1-1: urb " + std::to_string(i) + " submitted, data 0011223344556677\n";
    log += std::string(3 * chunk, 'u') + "\n";  // a long line inside
    // The end mark cut between two reads.
    const size_t cut = ((log.size() / chunk) + 1) * chunk;
    const std::string closing = "kernel: kxui debug off " + marker + ", 0\n";
    fillTo(cut - closing.find(marker) - 5);
    log += closing;
    const size_t rangeEnd = log.size();
    fillTo(rangeEnd + (8u << 20));
    ASSERT_GT(log.size(), 30u << 20);

    debuglog::ReadStats stats;
    const std::string out = extracted(log, marker, &stats);
    ASSERT_EQ(out.size(), rangeEnd - rangeBegin);
    EXPECT_TRUE(out == log.substr(rangeBegin, rangeEnd - rangeBegin));
    EXPECT_GE(stats.reads, log.size() / chunk);
    EXPECT_LE(stats.largestRead, chunk);
    EXPECT_LE(stats.largestHeld, chunk + 64);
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
    EXPECT_EQ(
        debuglog::extract(dir.path + "/no-syslog", dir.path + "/driver.log", "9", std::chrono::milliseconds(0), what),
        ENOENT);
    EXPECT_NE(what.find("no-syslog"), std::string::npos) << what;
    EXPECT_NE(access((dir.path + "/driver.log").c_str(), F_OK), 0);
}
