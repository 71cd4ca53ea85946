// Configuration accessors against a real file: value forms, defaults,
// flushing, failures and concurrent use.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Configuration.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The entries of `dir`, without "." and "..".
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    return names;
}

class ConfigTest : public ::testing::Test {
protected:
    Configuration& open() {
        config = std::make_unique<Configuration>();
        config->initializeAndLoadConfig(path);
        return *config;
    }

    // Tests open the file themselves, some at another path: only the
    // directory is made here.
    kxtest::TempDir tempDir{"kxconfig"};
    const std::string dir = tempDir.path();
    std::string path = dir + "/client.ini";
    std::unique_ptr<Configuration> config;
};

TEST_F(ConfigTest, ValueFormsAndDefaults) {
    Configuration& a = open();
    EXPECT_TRUE(a.writeBool("/General/AutoFind", true));
    EXPECT_TRUE(a.writeBool("/General/RDPMode", false));
    EXPECT_TRUE(a.writeInt("/Transport/PingInterval", -7));
    EXPECT_TRUE(a.writeString("/AutoShare/All", "1"));
    EXPECT_TRUE(a.writeString("/General/SSLPort", "7574,8000"));

    EXPECT_EQ(a.readString("/General/AutoFind", "x"), "1");
    EXPECT_EQ(a.readString("/General/RDPMode", "x"), "0");
    EXPECT_TRUE(a.readBool("/AutoShare/All", false));
    EXPECT_EQ(a.readInt("/Transport/PingInterval", 3), -7);
    EXPECT_EQ(a.readString("/General/SSLPort", ""), "7574,8000");

    // Missing keys and values of another form give the default.
    EXPECT_TRUE(a.readBool("/General/AdminMode", true));
    EXPECT_EQ(a.readLong("/General/AutoRefreshLookupPeriod", 30), 30);
    long value = 0;
    EXPECT_FALSE(a.readLong("/General/SSLPort", value, 42));
    EXPECT_EQ(value, 42);
    wxString text = "untouched";
    EXPECT_FALSE(a.readString("/General/ClientId", text));
    EXPECT_EQ(text, "untouched");
    EXPECT_FALSE(a.readString("/General/ClientId", text, "dflt"));
    EXPECT_EQ(text, "dflt");

    // Written values are on disk at once, as "1"/"0" and decimal text.
    const std::string file = readAll(path);
    EXPECT_NE(file.find("[General]"), std::string::npos);
    EXPECT_NE(file.find("AutoFind=1"), std::string::npos);
    EXPECT_NE(file.find("RDPMode=0"), std::string::npos);
    EXPECT_NE(file.find("PingInterval=-7"), std::string::npos);
}

TEST_F(ConfigTest, FileIsPrivateAndPathIsAbsolute) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    config = std::make_unique<Configuration>();
    EXPECT_TRUE(config->path().empty());
    ASSERT_EQ(mkdir((dir + "/relative").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/relative/dir").c_str(), 0755), 0);
    config->initializeAndLoadConfig("relative/../relative/dir/my.ini");
    EXPECT_EQ(config->path(), wxString(dir + "/relative/dir/my.ini"));
    EXPECT_TRUE(config->writeString("/Events/onClientBeforeBind.x", "echo hi"));
    ASSERT_EQ(chdir(cwd), 0);

    struct stat st;
    ASSERT_EQ(stat((dir + "/relative/dir/my.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, ExistingWideFileBecomesPrivateOnWrite) {
    std::ofstream(path) << "[General]\nLanguage=EN-US\n";
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    Configuration& a = open();
    EXPECT_EQ(a.readString("/General/Language", ""), "EN-US");
    EXPECT_TRUE(a.writeString("/General/ClientId", "secret"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, UnflushedIntStaysOffDiskUntilNextFlushedWrite) {
    Configuration& a = open();
    ASSERT_TRUE(a.writeString("/General/Language", "DE-DE"));
    EXPECT_TRUE(a.writeInt("/Transport/PingTimeout", 25, false));
    EXPECT_EQ(a.readInt("/Transport/PingTimeout", 10), 25);
    EXPECT_EQ(readAll(path).find("PingTimeout"), std::string::npos);
    ASSERT_TRUE(a.writeBool("/General/AutoFind", false));
    EXPECT_NE(readAll(path).find("PingTimeout=25"), std::string::npos);
}

TEST_F(ConfigTest, WriteWhoseFlushFailsReturnsFalseButKeepsValue) {
    if (geteuid() == 0) {
        // root writes through read-only modes; point the file at a path
        // whose directory does not exist instead.
        path = dir + "/missing/dir/client.ini";
    } else {
        ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    }
    Configuration& a = open();
    EXPECT_FALSE(a.writeString("/General/Language", "FR-FR"));
    EXPECT_FALSE(a.writeBool("/General/AutoFind", true));
    EXPECT_EQ(a.readString("/General/Language", ""), "FR-FR");
    chmod(dir.c_str(), 0700);
}

// A file edited by another hand while the client has it open: the client's
// next write, flushed or not, reads it again and puts only its own changes
// on top. The edit's additions (comments and layout too), changes and
// removals stay, on disk and in what the client reads; the client wins for
// the keys it changes.
TEST_F(ConfigTest, HandEditSurvivesTheClientsNextWrite) {
    const std::string before = "# the client's file\n[General]\nLanguage=EN-US\nClientId=abc\n";
    struct Case {
        const char* name;
        std::string edited;  // the file as the hand leaves it; empty: removed
        std::function<bool(Configuration&)> write;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const auto writeLanguage = [](Configuration& c) { return c.writeString("/General/Language", "DE-DE"); };
    const Case cases[] = {
        {"keys and a group added",
         before + "[Transport]\nPingTimeout=20\n[Events]\nonClientAfterBind.x=logger bound\n",
         writeLanguage,
         {"# the client's file\n[General]\nLanguage=DE-DE\nClientId=abc\n", "[Transport]\nPingTimeout=20\n",
          "onClientAfterBind.x=logger bound"},
         {}},
        {"a key changed and a comment added",
         "# the client's file\n[General]\n; mine\nLanguage=EN-US\nClientId=xyz\n",
         writeLanguage,
         {"; mine\n", "Language=DE-DE", "ClientId=xyz"},
         {"ClientId=abc"}},
        {"a key removed",
         "# the client's file\n[General]\nLanguage=EN-US\n",
         writeLanguage,
         {"Language=DE-DE"},
         {"ClientId"}},
        {"the key the client writes changed too",
         "# the client's file\n[General]\nLanguage=FR-FR\nClientId=abc\n",
         writeLanguage,
         {"Language=DE-DE"},
         {"FR-FR"}},
        {"the file removed", "", writeLanguage, {"[General]\nLanguage=DE-DE\n"}, {"ClientId", "# the client's"}},
        {"same size, modification time put back",
         "# the client's file\n[General]\nLanguage=EN-US\nClientId=xyz\n",
         writeLanguage,
         {"ClientId=xyz", "Language=DE-DE"},
         {}},
        {"an unflushed change goes on top too",
         before + "[Transport]\nPingTimeout=20\n",
         [](Configuration& c) {
             return c.writeInt("/Transport/PingInterval", 4, false) && c.writeBool("/General/AutoFind", false);
         },
         {"PingTimeout=20", "PingInterval=4", "AutoFind=0", "ClientId=abc"},
         {}},
        {"a group the client removes",
         before + "[AutoShare]\nAll=1\n[Transport]\nPingTimeout=20\n",
         [](Configuration& c) { return c.deleteGroup("/AutoShare"); },
         {"PingTimeout=20", "ClientId=abc"},
         {"AutoShare"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(path, before);
        Configuration& a = open();
        ASSERT_EQ(a.readString("/General/ClientId", ""), "abc");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (c.edited.empty()) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        } else {
            writeAll(path, c.edited);
            if (c.edited.size() == before.size()) {
                const timespec times[2] = {st.st_atim, st.st_mtim};
                ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            }
        }
        ASSERT_TRUE(c.write(a));
        const std::string file = readAll(path);
        for (const std::string& part : c.present) EXPECT_TRUE(has(file, part)) << part << " in\n" << file;
        for (const std::string& part : c.absent) EXPECT_FALSE(has(file, part)) << part << " in\n" << file;
        // The client reads what the file now holds.
        EXPECT_EQ(a.readString("/General/ClientId", "-"), has(file, "ClientId=xyz")   ? "xyz"
                                                          : has(file, "ClientId=abc") ? "abc"
                                                                                      : "-");
        EXPECT_EQ(a.readInt("/Transport/PingTimeout", 10), has(file, "PingTimeout=20") ? 20 : 10);
        // A second write with no edit in between keeps it all.
        ASSERT_TRUE(a.writeString("/General/Second", "1"));
        const std::string again = readAll(path);
        EXPECT_TRUE(has(again, "Second=1\n")) << again;
        for (const std::string& part : c.present) EXPECT_TRUE(has(again, part)) << part << " in\n" << again;
    }
}

// A write replaces the file whole: a new file in the same directory, with
// the old one's owner and mode (made private when it is the writer's own
// and others could read it), renamed over it, so that an open reader keeps
// the old content and nothing else is left behind. A link is followed.
TEST_F(ConfigTest, WriteReplacesTheFileWholeKeepingOwnerAndMode) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // as root; another user's file stays theirs
        bool link;    // `path` is a link to the file
        mode_t expectedMode;
    };
    const bool root = geteuid() == 0;
    const Case cases[] = {
        {"private", 0600, geteuid(), false, 0600},
        {"readable by the group, the writer's own", 0640, geteuid(), false, 0600},
        {"another user's, readable by the group", 0640, root ? 1234u : geteuid(), false, root ? 0640u : 0600u},
        {"through a link", 0600, geteuid(), true, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.link ? dir + "/real.ini" : path;
        writeAll(file, "[General]\nLanguage=EN-US\n");
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        ASSERT_EQ(chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        if (c.link) {
            ASSERT_EQ(symlink("real.ini", path.c_str()), 0);
        }
        struct stat old;
        ASSERT_EQ(stat(file.c_str(), &old), 0);
        std::ifstream reader(file);  // open before the write

        Configuration& a = open();
        ASSERT_TRUE(a.writeString("/General/Language", "DE-DE"));
        config.reset();

        struct stat now;
        ASSERT_EQ(stat(file.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, old.st_ino);
        EXPECT_EQ(now.st_mode & 07777, c.expectedMode);
        EXPECT_EQ(now.st_uid, c.owner);
        EXPECT_EQ(readAll(file), "[General]\nLanguage=DE-DE\n");
        std::stringstream was;
        was << reader.rdbuf();
        EXPECT_EQ(was.str(), "[General]\nLanguage=EN-US\n");
        struct stat linkStat;
        ASSERT_EQ(lstat(path.c_str(), &linkStat), 0);
        EXPECT_EQ(S_ISLNK(linkStat.st_mode), c.link);
        EXPECT_EQ(entriesOf(dir).size(), c.link ? 2u : 1u);
        for (const std::string& name : entriesOf(dir)) ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
    }
}

// Why the settings cannot be written is known before a write (cheaply,
// writing nothing), and a write that fails says the same, logged once per
// reason rather than at each write.
TEST_F(ConfigTest, UnwritableFileSaysWhereAndWhy) {
    struct Case {
        const char* name;
        std::string file;
        std::function<void()> prepare;
        const char* reason;
    };
    const Case cases[] = {
        {"directory missing", dir + "/missing/client.ini", [] {}, "No such file or directory"},
        {"a file where its directory would be", dir + "/plain/client.ini", [this] { writeAll(dir + "/plain", ""); },
         "Not a directory"},
        {"a directory where the file would be", dir + "/taken",
         [this] { ASSERT_EQ(mkdir((dir + "/taken").c_str(), 0700), 0); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        testapp::LogCapture logs;
        path = c.file;
        Configuration& a = open();
        const wxString expected = "cannot write settings to \"" + c.file + "\": " + c.reason;
        EXPECT_EQ(a.cannotWrite(), expected);
        EXPECT_EQ(a.lastWriteFailure(), "");
        EXPECT_FALSE(a.writeString("/General/Language", "FR-FR"));
        EXPECT_FALSE(a.writeBool("/General/AutoFind", true));
        EXPECT_EQ(a.lastWriteFailure(), expected);
        wxLog::FlushActive();
        EXPECT_EQ(logs.count("Settings not saved: " + expected), 1);
    }
    Configuration closed;
    EXPECT_EQ(closed.cannotWrite(), "cannot write settings: no settings file is open");
    path = dir + "/client.ini";
    EXPECT_EQ(open().cannotWrite(), "");
}

TEST_F(ConfigTest, TextReadsExpandEnvironmentWritesStoreUnchanged) {
    setenv("KX_CONFIG_TEST_VAR", "expanded", 1);
    Configuration& a = open();
    ASSERT_TRUE(a.writeString("/Events/onClientAfterBind.x", "run $KX_CONFIG_TEST_VAR ${KX_CONFIG_TEST_VAR}"));
    EXPECT_EQ(a.readString("/Events/onClientAfterBind.x", ""), "run expanded expanded");
    EXPECT_NE(readAll(path).find("run $KX_CONFIG_TEST_VAR ${KX_CONFIG_TEST_VAR}"), std::string::npos);
}

TEST_F(ConfigTest, ConcurrentWritersAndReadersSeeWholeValues) {
    Configuration& a = open();
    std::atomic<bool> torn{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) a.writeString("/General/ClientId", i % 2 ? "aaaaaaaa" : "bbbbbbbb");
    });
    std::thread intWriter([&] {
        for (int i = 0; i < 200; ++i) a.writeInt("/Transport/PingInterval", i, false);
    });
    for (int i = 0; i < 400; ++i) {
        const wxString v = a.readString("/General/ClientId", "aaaaaaaa");
        if (v != "aaaaaaaa" && v != "bbbbbbbb") torn = true;
    }
    writer.join();
    intWriter.join();
    EXPECT_FALSE(torn);
}

// The shutdown closes the file: unflushed values reach the disk, or the
// file goes when it was to be deleted on exit.
TEST_F(ConfigTest, CloseFlushesOrDeletesTheFile) {
    for (const bool deleteFile : {false, true}) {
        SCOPED_TRACE(deleteFile ? "delete" : "keep");
        Configuration& a = open();
        ASSERT_TRUE(a.writeString("/General/Language", "DE-DE"));
        ASSERT_TRUE(a.writeInt("/Transport/PingTimeout", 25, false));
        a.close(deleteFile);
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, !deleteFile);
        if (!deleteFile) {
            EXPECT_NE(readAll(path).find("PingTimeout=25"), std::string::npos);
        }
        EXPECT_FALSE(a.writeString("/General/Language", "FR-FR"));
        EXPECT_EQ(a.readString("/General/Language", "EN-US"), "EN-US");
    }
}

TEST_F(ConfigTest, AccessorsBeforeOpenGiveDefaults) {
    Configuration a;
    EXPECT_FALSE(a.writeString("/General/Language", "FR-FR"));
    EXPECT_EQ(a.readString("/General/Language", "EN-US"), "EN-US");
    EXPECT_TRUE(a.readBool("/General/AdminMode", true));
}

}  // namespace
