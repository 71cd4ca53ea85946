// Configuration accessors against a real file: value forms, defaults,
// flushing, failures and concurrent use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/Configuration.h"
#include "support/TempSettings.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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
