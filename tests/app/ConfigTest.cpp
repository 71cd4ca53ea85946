// Configuration accessors against a real file: value forms, defaults,
// flushing, failures and concurrent use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/event.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/LocalApplication.h"
#include "support/TempApp.h"

namespace {

// A file that is missing or cannot be opened gives an empty string, so the find checks on it
// simply report nothing found.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ConfigTest : public ::testing::Test {
protected:
    // configPath must be set before initializeAndLoadConfig, which loads the file; each call
    // replaces any earlier application.
    LocalApplication& open() {
        app = std::make_unique<LocalApplication>(&bus);
        app->configPath = path;
        app->initializeAndLoadConfig();
        return *app;
    }

    // Tests open the application themselves, some at another path: only
    // the directory is made here.
    kxtest::TempDir tempDir{"kxconfig"};
    // tempDir is declared first, so it is built before dir copies its path; moving these members
    // would read an unmade directory.
    const std::string dir = tempDir.path();
    std::string path = dir + "/client.ini";
    // bus is declared before app, so it is destroyed after the application that was handed its
    // address.
    wxEvtHandler bus;
    std::unique_ptr<LocalApplication> app;
};

TEST_F(ConfigTest, ValueFormsAndDefaults) {
    LocalApplication& a = open();
    EXPECT_TRUE(a.configWriteBool("/General/AutoFind", true));
    EXPECT_TRUE(a.configWriteBool("/General/RDPMode", false));
    EXPECT_TRUE(a.configWriteInt("/Transport/PingInterval", -7));
    EXPECT_TRUE(a.configWriteString("/AutoShare/All", "1"));
    // A comma-separated value is kept as plain text; reading it as a number fails, as checked
    // below.
    EXPECT_TRUE(a.configWriteString("/General/SSLPort", "7574,8000"));

    // Booleans are stored as "1" and "0", so a text read gives back those characters.
    EXPECT_EQ(a.configReadString("/General/AutoFind", "x"), "1");
    EXPECT_EQ(a.configReadString("/General/RDPMode", "x"), "0");
    EXPECT_TRUE(a.configReadBool("/AutoShare/All", false));
    EXPECT_EQ(a.configReadInt("/Transport/PingInterval", 3), -7);
    EXPECT_EQ(a.configReadString("/General/SSLPort", ""), "7574,8000");

    // Missing keys and values of another form give the default.
    EXPECT_TRUE(a.configReadBool("/General/AdminMode", true));
    EXPECT_EQ(a.configReadLong("/General/AutoRefreshLookupPeriod", 30), 30);
    long value = 0;
    // "7574,8000" is not a number, so this overload returns false and stores the default 42 in
    // value.
    EXPECT_FALSE(a.configReadLong("/General/SSLPort", value, 42));
    EXPECT_EQ(value, 42);
    wxString text = "untouched";
    // Without a default the output is left as it was; with one it receives the default, and both
    // overloads return false.
    EXPECT_FALSE(a.configReadString("/General/ClientId", text));
    EXPECT_EQ(text, "untouched");
    EXPECT_FALSE(a.configReadString("/General/ClientId", text, "dflt"));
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
    app = std::make_unique<LocalApplication>(&bus);
    // The relative path is resolved against the working directory when the configuration is
    // loaded, and the ".." is collapsed, as the expected absolute path below shows.
    app->configPath = "relative/../relative/dir/my.ini";
    ASSERT_EQ(mkdir((dir + "/relative").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/relative/dir").c_str(), 0755), 0);
    app->initializeAndLoadConfig();
    EXPECT_EQ(app->configPath, wxString(dir + "/relative/dir/my.ini"));
    EXPECT_TRUE(app->configWriteString("/Events/onClientBeforeBind.x", "echo hi"));
    // The working directory is restored so that later tests resolve their paths as before.
    ASSERT_EQ(chdir(cwd), 0);

    struct stat st;
    ASSERT_EQ(stat((dir + "/relative/dir/my.ini").c_str(), &st), 0);
    // The file is created with owner-only access whatever the umask is.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, ExistingWideFileBecomesPrivateOnWrite) {
    // A file that exists beforehand and can be read by others must be narrowed to 0600 by the
    // first write, not only when it is created.
    std::ofstream(path) << "[General]\nLanguage=EN-US\n";
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    LocalApplication& a = open();
    EXPECT_EQ(a.configReadString("/General/Language", ""), "EN-US");
    EXPECT_TRUE(a.configWriteString("/General/ClientId", "secret"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, UnflushedIntStaysOffDiskUntilNextFlushedWrite) {
    LocalApplication& a = open();
    ASSERT_TRUE(a.configWriteString("/General/Language", "DE-DE"));
    // The final false skips the flush: the value is readable from memory at once but is not in the
    // file.
    EXPECT_TRUE(a.configWriteInt("/Transport/PingTimeout", 25, false));
    EXPECT_EQ(a.configReadInt("/Transport/PingTimeout", 10), 25);
    EXPECT_EQ(readAll(path).find("PingTimeout"), std::string::npos);
    ASSERT_TRUE(a.configWriteBool("/General/AutoFind", false));
    // The flushed bool write stores the whole configuration, so the pending int reaches the disk
    // along with it.
    EXPECT_NE(readAll(path).find("PingTimeout=25"), std::string::npos);
}

TEST_F(ConfigTest, WriteWhoseFlushFailsReturnsFalseButKeepsValue) {
    if (geteuid() == 0) {
        // root writes through read-only modes; point the file at a path
        // whose directory does not exist instead.
        path = dir + "/missing/dir/client.ini";
    } else {
        // A directory without write permission makes the flush that creates the file fail.
        ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    }
    LocalApplication& a = open();
    EXPECT_FALSE(a.configWriteString("/General/Language", "FR-FR"));
    EXPECT_FALSE(a.configWriteBool("/General/AutoFind", true));
    // A failed flush still leaves the new value in memory, so reads return it.
    EXPECT_EQ(a.configReadString("/General/Language", ""), "FR-FR");
    // Write permission is given back so that the temporary directory can be removed.
    chmod(dir.c_str(), 0700);
}

TEST_F(ConfigTest, TextReadsExpandEnvironmentWritesStoreUnchanged) {
    setenv("KX_CONFIG_TEST_VAR", "expanded", 1);
    LocalApplication& a = open();
    ASSERT_TRUE(a.configWriteString("/Events/onClientAfterBind.x", "run $KX_CONFIG_TEST_VAR ${KX_CONFIG_TEST_VAR}"));
    // Reads expand both $NAME and ${NAME}, while the file keeps the text exactly as it was
    // written.
    EXPECT_EQ(a.configReadString("/Events/onClientAfterBind.x", ""), "run expanded expanded");
    EXPECT_NE(readAll(path).find("run $KX_CONFIG_TEST_VAR ${KX_CONFIG_TEST_VAR}"), std::string::npos);
}

TEST_F(ConfigTest, ConcurrentWritersAndReadersSeeWholeValues) {
    LocalApplication& a = open();
    std::atomic<bool> torn{false};
    std::thread writer([&] {
        // Each value has the same length and a different letter, so any mix of the two shows up as
        // a torn read.
        for (int i = 0; i < 200; ++i) a.configWriteString("/General/ClientId", i % 2 ? "aaaaaaaa" : "bbbbbbbb");
    });
    std::thread intWriter([&] {
        // The unflushed int writes use the same configuration at the same time as the string
        // writes and the reads.
        for (int i = 0; i < 200; ++i) a.configWriteInt("/Transport/PingInterval", i, false);
    });
    for (int i = 0; i < 400; ++i) {
        // The default equals one of the written values, so a read made before the first write does
        // not count as torn.
        const wxString v = a.configReadString("/General/ClientId", "aaaaaaaa");
        if (v != "aaaaaaaa" && v != "bbbbbbbb") torn = true;
    }
    writer.join();
    intWriter.join();
    EXPECT_FALSE(torn);
}

TEST_F(ConfigTest, AccessorsBeforeOpenGiveDefaults) {
    LocalApplication a(&bus);
    // Before initializeAndLoadConfig there is no file behind the accessors: writes fail and reads
    // return their defaults.
    EXPECT_FALSE(a.configWriteString("/General/Language", "FR-FR"));
    EXPECT_EQ(a.configReadString("/General/Language", "EN-US"), "EN-US");
    EXPECT_TRUE(a.configReadBool("/General/AdminMode", true));
}

}  // namespace
