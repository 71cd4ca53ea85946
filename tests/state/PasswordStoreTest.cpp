// The saved-password list and its protected form: what reaches the
// configuration, what the key file looks like, and the list operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "os/PrivateFile.h"
#include "state/PasswordStore.h"
#include "support/TempSettings.h"

namespace {

using passwords::Entry;
using passwords::List;

class PasswordStoreTest : public ::testing::Test {
protected:
    wxString keyFile() const { return wxString::FromUTF8((dir.path() + "/client.ini.key").c_str()); }
    std::string keyPath() const { return dir.path() + "/client.ini.key"; }

    kxtest::TempDir dir{"kxpw"};
};

TEST_F(PasswordStoreTest, ProtectedFormOpensOnlyWithItsKey) {
    const wxString accented = wxString::FromUTF8("\xc3\xa9t\xc3\xa9 x");
    const List list = {{"SER-1.12", "pa$$w\\rd", "tls:aa"}, {"SER|eth0.3", accented, ""}};
    wxString why;
    const auto sealed = passwords::protect(list, keyFile(), why);
    ASSERT_TRUE(sealed) << why;
    EXPECT_TRUE(passwords::isProtected(*sealed));
    const std::string text(sealed->utf8_str());
    EXPECT_EQ(text.find_first_of("$\\, \"%"), std::string::npos) << text;
    // Whole texts only: the sealed form is random, so any short run may turn up.
    for (const char* plain : {"SER-1.12", "SER|eth0.3", "tls:aa"})
        EXPECT_EQ(text.find(plain), std::string::npos) << plain;

    // The key: 32 bytes, a file of its own, readable by its owner alone.
    struct stat st;
    ASSERT_EQ(lstat(keyPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    const auto back = passwords::read(*sealed, keyFile(), why);
    ASSERT_TRUE(back) << why;
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].password, "pa$$w\\rd");
    EXPECT_EQ((*back)[0].identity, "tls:aa");
    EXPECT_EQ((*back)[1].key, wxString::FromUTF8("SER|eth0.3"));
    EXPECT_EQ((*back)[1].password, accented);

    // Each write has a nonce of its own.
    const auto again = passwords::protect(list, keyFile(), why);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);

    // Another key, a changed byte or a missing key: not opened.
    const std::string otherKey = dir.path() + "/other.key";
    EXPECT_FALSE(passwords::read(*sealed, wxString::FromUTF8(otherKey.c_str()), why));
    EXPECT_NE(why.Find("missing"), wxNOT_FOUND);
    std::vector<uint8_t> bytes(32, 7);
    std::string reason;
    ASSERT_TRUE(os::createPrivateFile(otherKey, bytes, reason)) << reason;
    EXPECT_FALSE(passwords::read(*sealed, wxString::FromUTF8(otherKey.c_str()), why));
    wxString damaged = *sealed;
    damaged[damaged.length() - 3] = damaged[damaged.length() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(passwords::read(damaged, keyFile(), why));
    EXPECT_FALSE(passwords::read("enc1:%%%", keyFile(), why));

    // An empty list is the empty text, and needs no key.
    EXPECT_EQ(passwords::protect(List(), wxString(), why).value_or("x"), "");
    EXPECT_TRUE(passwords::read("", wxString(), why).value_or(List{{"x", "y", ""}}).empty());
}

TEST_F(PasswordStoreTest, KeyFileThatIsNotPrivateOrIsALinkIsRefused) {
    wxString why;
    const List list = {{"SER-1.12", "secret", ""}};
    // A link where the key belongs is neither followed nor replaced.
    const std::string target = dir.path() + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), keyPath().c_str()), 0);
    EXPECT_FALSE(passwords::protect(list, keyFile(), why));
    EXPECT_FALSE(std::ifstream(target).good());
    ASSERT_EQ(unlink(keyPath().c_str()), 0);

    // A key others may read is not used.
    ASSERT_TRUE(passwords::protect(list, keyFile(), why)) << why;
    ASSERT_EQ(chmod(keyPath().c_str(), 0644), 0);
    EXPECT_FALSE(passwords::protect(list, keyFile(), why));
    EXPECT_NE(why.Find("others"), wxNOT_FOUND) << why;

    // No place for a key: nothing is written.
    EXPECT_FALSE(passwords::protect(list, wxString(), why));
}

TEST_F(PasswordStoreTest, PlainListIsReadInPairs) {
    wxString why;
    const auto list = passwords::read("A.1,one,B.2,,C.3", keyFile(), why);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);  // the odd last token has no password
    EXPECT_EQ((*list)[0].key, "A.1");
    EXPECT_EQ((*list)[0].password, "one");
    EXPECT_EQ((*list)[1].password, "");
    EXPECT_TRUE((*list)[0].identity.empty());
    EXPECT_FALSE(passwords::isProtected("A.1,one"));
}

TEST_F(PasswordStoreTest, ListOperations) {
    List list;
    EXPECT_TRUE(passwords::store(list, "S.1", "one", "id1"));
    EXPECT_FALSE(passwords::store(list, "S.1", "one", "id1"));  // already there
    EXPECT_TRUE(passwords::store(list, "XS.1", "other", "id2"));
    EXPECT_TRUE(passwords::store(list, "S.1", "two", "id1"));  // replaced, not added
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(passwords::store(list, "S.1", "a,b", "id1"));
    EXPECT_FALSE(passwords::store(list, "S,1", "x", "id1"));
    ASSERT_EQ(list.size(), 2u);

    EXPECT_EQ(passwords::find(list, "S.1", "id1"), "two");
    EXPECT_EQ(passwords::find(list, "S.1", "id2"), "");  // confirmed with another server
    EXPECT_EQ(passwords::find(list, ".1", "id1"), "");
    list.push_back({"P.1", "plain", ""});
    EXPECT_EQ(passwords::find(list, "P.1", "anyone"), "plain");

    EXPECT_TRUE(passwords::forget(list, "S.1"));  // the whole key only
    EXPECT_FALSE(passwords::forget(list, "S.1"));
    EXPECT_EQ(passwords::find(list, "XS.1", "id2"), "other");
}

}  // namespace
