// System facts read with system calls.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "os/System.h"
#include "support/TempSettings.h"

// Each accessor is compared with a direct uname call; the description is the three fields joined
// by single spaces.
TEST(System, UnameFacts) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(os::systemName(), u.sysname);
    EXPECT_EQ(os::kernelRelease(), u.release);
    EXPECT_EQ(os::machine(), u.machine);
    EXPECT_EQ(os::systemDescription(), std::string(u.sysname) + " " + u.release + " " + u.machine);
    const os::KernelVersion v = os::kernelVersion();
    EXPECT_GE(v.major, 2);
    EXPECT_GE(v.minor, 0);
}

// A release needs at least major and minor numbers; otherwise all three fields are -1. A missing
// micro becomes 0, and text after a number, as in "-fc" or "-rc1", is dropped, so "4.19.112-fc"
// gives 4, 19, 112.
TEST(System, KernelVersionParsing) {
    struct Case {
        const char* release;
        int major, minor, micro;
    };
    const Case cases[] = {
        {"6.1.0-13-amd64", 6, 1, 0}, {"5.1.21", 5, 1, 21}, {"5.1", 5, 1, 0}, {"5.10.0-rc1", 5, 10, 0},
        {"4.19.112-fc", 4, 19, 112}, {"5", -1, -1, -1},    {"", -1, -1, -1}, {"linux", -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        const os::KernelVersion v = os::parseKernelVersion(c.release);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.micro, c.micro);
    }
}

TEST(System, IsDirectory) {
    // mkdtemp rewrites the trailing X characters in place, so this must be a writable array rather
    // than a pointer to a literal.
    char dir[] = "/tmp/kxos-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/file";
    const std::string link = std::string(dir) + "/link";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(symlink(dir, link.c_str()), 0);

    EXPECT_TRUE(os::isDirectory(dir));
    EXPECT_TRUE(os::isDirectory(link.c_str()));  // links are followed
    EXPECT_FALSE(os::isDirectory(file.c_str()));
    EXPECT_FALSE(os::isDirectory((std::string(dir) + "/missing").c_str()));
    // An empty path is not a directory.
    EXPECT_FALSE(os::isDirectory(""));

    // The link and the file go first because rmdir removes only an empty directory.
    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

// The coarse clock is the steady clock of a moment ago: never ahead of it,
// and behind by no more than a tick (a generous bound for a busy machine).
TEST(System, CoarseNowIsOnTheSteadyClocksScale) {
    const auto before = std::chrono::steady_clock::now();
    const auto coarse = os::coarseNow();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_LE(coarse, after);
    // The one-second lower bound allows for a scheduling delay between the readings.
    EXPECT_GT(coarse, before - std::chrono::seconds(1));
}

namespace {

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// on return.
void writeText(const std::string& path, const char* text) { std::ofstream(path) << text; }

}  // namespace

// What is at a path goes, whatever it is, and nothing a link points to.
TEST(System, RemoveNoFollowTakesTheEntryAndNothingItPointsTo) {
    kxtest::TempDir temp;
    const std::string outside = temp.path() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    writeText(outside + "/keep", "kept");

    const std::string tree = temp.path() + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0700), 0);
    writeText(tree + "/a/file", "x");
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);
    // A link inside the tree points at the outside directory; removing the tree must unlink it
    // without entering outside.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    const std::string link = temp.path() + "/link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    const std::string fifo = temp.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string& path : {tree, link, fifo}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(os::removeNoFollow(path), 0);
        struct stat st;
        EXPECT_NE(lstat(path.c_str(), &st), 0);
    }
    // A path that does not exist counts as already removed and gives 0.
    EXPECT_EQ(os::removeNoFollow(temp.path() + "/nothing"), 0);
    struct stat st;
    EXPECT_EQ(lstat((outside + "/keep").c_str(), &st), 0);

    // Nested deeper than allowed: refused, not followed down without end.
    std::string deep = temp.path() + "/deep";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    for (int i = 0; i < 4; ++i) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    // deep plus its four nested d directories make five levels: a limit of 3 is refused with
    // ELOOP, and a limit of 5 removes them all.
    EXPECT_EQ(os::removeNoFollow(temp.path() + "/deep", 3), ELOOP);
    EXPECT_EQ(os::removeNoFollow(temp.path() + "/deep", 5), 0);
}
