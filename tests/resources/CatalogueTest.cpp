/*
 * Tests a text catalogue of translations grouped into blocks, each headed by a language tag and
 * holding KEY=value lines. translate looks a key up in the block of the process-wide current
 * language, then in the EN-US block, and returns the key itself if neither block has it.
 * lookupCatalogueIn reads a single named block of a given text, and embeddedFile returns built-in
 * files by exact name. The last test parses the real embedded catalogue line by line and checks
 * its layout, block order, placeholders and fixed English strings. The fixture puts the current
 * language back after each test, because setCurrentLanguage changes state that every later test
 * sees.
 */
#include "resources/Catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// English text of AUTO_USE_OFF, used to show that the French text differs from it.
const wxString kEnAutoUseOff = "(Auto-Use all is now off)";

// Restores the process-wide language so tests do not leak it.
class CatalogueTest : public ::testing::Test {
protected:
    // Saved before each test so TearDown can undo any setCurrentLanguage call.
    void SetUp() override { saved = currentLanguage(); }
    void TearDown() override { setCurrentLanguage(saved); }

private:
    wxString saved;
};

struct TranslateCase {
    const char* language;
    const char* key;
    const char* expected;
};

TEST_F(CatalogueTest, TranslateFallsBackToEnglishThenToTheKey) {
    // An empty or unknown tag falls back to English. Stored "\n" pairs become real line feeds, so
    // QUIT_WHILE_USING_MSG returns two line breaks. Keys match exactly, including case and
    // trailing blanks.
    const TranslateCase cases[] = {
        {"EN-US", "AUTO_USE_OFF", "(Auto-Use all is now off)"},
        {"", "AUTO_USE_OFF", "(Auto-Use all is now off)"},
        {"XX-YY", "AUTO_USE_OFF", "(Auto-Use all is now off)"},
        // Tags compare exactly, so lower case names no block.
        {"fr-fr", "AUTO_USE_OFF", "(Auto-Use all is now off)"},
        {"FR-FR", "LOG_REDIRECTED_MSG", "Log output is redirected to %s"},
        {"EN-US", "QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
        {"EN-US", "ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
        {"EN-US", "NO_SUCH_KEY_ANYWHERE", "NO_SUCH_KEY_ANYWHERE"},
        {"FR-FR", "NO_SUCH_KEY_ANYWHERE", "NO_SUCH_KEY_ANYWHERE"},
        // Only the key read from the catalogue is trimmed.
        {"EN-US", "AUTO_USE_OFF ", "AUTO_USE_OFF "},
        {"EN-US", "auto_use_off", "auto_use_off"},
        // Held by ZH-CN alone: other languages do not fall back to it.
        {"EN-US", "IMAGE_FORMAT_LABEL", "IMAGE_FORMAT_LABEL"},
        {"", "", ""},
    };
    for (const TranslateCase& c : cases) {
        setCurrentLanguage(c.language);
        EXPECT_EQ(translate(c.key), wxString(c.expected)) << "language '" << c.language << "', key '" << c.key << "'";
    }
}

TEST_F(CatalogueTest, KeyMissingFromCurrentBlockComesFromEnglish) {
    // The French block lacks this key; its search stops at the block's end
    // instead of running on into the following blocks.
    ASSERT_TRUE(lookupCatalogue("LOG_REDIRECTED_MSG", "FR-FR").empty());
    // RU-RU comes right after FR-FR, so a French search that ran past its block would return the
    // Russian text instead of falling back to English.
    ASSERT_FALSE(lookupCatalogue("LOG_REDIRECTED_MSG", "RU-RU").empty());
    setCurrentLanguage("FR-FR");
    EXPECT_EQ(translate("LOG_REDIRECTED_MSG"), lookupCatalogue("LOG_REDIRECTED_MSG", "EN-US"));
}

TEST_F(CatalogueTest, KeyInCurrentBlockWinsOverEnglish) {
    const wxString french = lookupCatalogue("AUTO_USE_OFF", "FR-FR");
    ASSERT_FALSE(french.empty());
    EXPECT_NE(french, kEnAutoUseOff);
    setCurrentLanguage("FR-FR");
    EXPECT_EQ(translate("AUTO_USE_OFF"), french);

    // IMAGE_FORMAT_LABEL exists only in ZH-CN, so a real translation is returned only while that
    // language is current.
    setCurrentLanguage("ZH-CN");
    EXPECT_FALSE(translate("IMAGE_FORMAT_LABEL").empty());
    EXPECT_NE(translate("IMAGE_FORMAT_LABEL"), wxString("IMAGE_FORMAT_LABEL"));
}

TEST(Catalogue, LookupReadsOnlyTheNamedBlock) {
    // Keys and values may be padded with spaces or tabs, and a value may itself contain '='. An
    // empty line or the next tag line ends a block.
    const wxString text =
        "AA\n"
        "ONE\t\t=first\n"
        " \tPADDED \t= padded value\t \n"
        "BREAKS\t=one\\ntwo\\n\n"
        "EMPTY\t=\n"
        "BLANKS\t=  \t\n"
        "\n"
        "BB\n"
        "ONE\t=other\n"
        "EQUALS\t=a=b\n"
        "CC\n"
        "FOUR\t=four";
    struct Case {
        const char* key;
        const char* tag;
        const char* expected;
    };
    const Case cases[] = {
        {"ONE", "AA", "first"},
        {"ONE", "BB", "other"},
        {"PADDED", "AA", "padded value"},
        {"BREAKS", "AA", "one\ntwo\n"},
        {"EMPTY", "AA", ""},
        {"BLANKS", "AA", ""},
        // Stops at the empty line that ends AA.
        {"EQUALS", "AA", ""},
        {"EQUALS", "BB", "a=b"},
        // Stops at the next tag line even without an empty line before it.
        {"FOUR", "BB", ""},
        // The last block ends with the text, without a line feed.
        {"FOUR", "CC", "four"},
        {"ONE", "aa", ""},
        {"ONE", "A", ""},
        {"ONE", " AA", ""},
        {"ONE", "DD", ""},
        {"one", "AA", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lookupCatalogueIn(text, c.key, c.tag), wxString(c.expected))
            << "key '" << c.key << "', tag '" << c.tag << "'";
    }
    // An empty text gives an empty result for any lookup.
    EXPECT_TRUE(lookupCatalogueIn(wxString(), "ONE", "AA").empty());
}

TEST(Catalogue, EmbeddedFileNamesAreExactAndCaseSensitive) {
    EXPECT_FALSE(catalogueText.empty());
    EXPECT_EQ(embeddedFile("language.txt"), catalogueText);
    // Names that differ by case, a missing extension or a trailing blank find nothing, and neither
    // does a name that is not embedded.
    for (const char* name : {"LANGUAGE.TXT", "language", "language.txt ", "", "layout.xrc"}) {
        EXPECT_TRUE(embeddedFile(name).empty()) << "name '" << name << "'";
    }
}

// The real catalogue, parsed as raw entries (backslash-n not expanded).
struct Block {
    // The block's first line; entries maps each key to its raw value, with backslash-n still two
    // characters.
    std::wstring tag;
    std::map<std::wstring, std::wstring> entries;
};

std::vector<std::wstring> placeholders(const std::wstring& text) {
    // Matches printf-style conversions with optional flags, width and precision; keeping them in
    // order lets two texts be compared by both order and count.
    static const std::wregex placeholder(L"%[-+ #0]*[0-9]*(?:\\.[0-9]+)?[a-zA-Z]");
    std::vector<std::wstring> found;
    for (auto it = std::wsregex_iterator(text.begin(), text.end(), placeholder); it != std::wsregex_iterator(); ++it) {
        found.push_back(it->str());
    }
    return found;
}

TEST(Catalogue, EmbeddedCatalogueIsWellFormed) {
    const std::wstring text = catalogueText.ToStdWstring();
    ASSERT_EQ(text.find(L'\r'), std::wstring::npos);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), L'\n');
    // The text ends in exactly one line feed: a blank line at the end would open a block with no
    // tag.
    ASSERT_NE(text.substr(text.size() - 2), L"\n\n") << "the last block ends with the text";

    // A key is upper case, digits or underscores, followed by one or more tabs and '='.
    static const std::wregex entryLine(L"([A-Z0-9_]+)\t+=(.*)");
    std::vector<Block> blocks;
    bool expectTag = true;
    std::size_t pos = 0;
    // Because the text ends in a line feed, find never returns npos here, and pos always moves
    // past the line just read.
    while (pos < text.size()) {
        const std::size_t end = text.find(L'\n', pos);
        const std::wstring line = text.substr(pos, end - pos);
        pos = end + 1;
        if (expectTag) {
            ASSERT_FALSE(line.empty()) << "a block must start with its tag";
            blocks.push_back({line, {}});
            expectTag = false;
            continue;
        }
        if (line.empty()) {
            expectTag = true;
            continue;
        }
        std::wsmatch m;
        ASSERT_TRUE(std::regex_match(line, m, entryLine))
            << "in " << wxString(blocks.back().tag) << ": " << wxString(line);
        const std::wstring value = m[2].str();
        // Position 0 means the value starts with a non-blank character; together with the next
        // check this rejects empty and blank-only values.
        EXPECT_EQ(value.find_first_not_of(L" \t"), 0u) << wxString(line);
        EXPECT_FALSE(value.empty()) << wxString(line);
        // emplace returns false for a key already in the block, which catches duplicates.
        EXPECT_TRUE(blocks.back().entries.emplace(m[1].str(), value).second)
            << "duplicate " << wxString(m[1].str()) << " in " << wxString(blocks.back().tag);
    }
    ASSERT_FALSE(expectTag) << "an empty line after the last block";

    // Blocks must appear in this order, with English first, because blocks[0] and blocks[1] are
    // used as English and Chinese below.
    const std::vector<std::wstring> tags = {L"EN-US", L"ZH-CN", L"FR-FR", L"RU-RU", L"DE-DE",
                                            L"IT-IT", L"ES-AR", L"JP-JP", L"KO-KO", L"BG-BG"};
    ASSERT_EQ(blocks.size(), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(blocks[i].tag, tags[i]);
    }

    const std::map<std::wstring, std::wstring>& english = blocks[0].entries;
    EXPECT_EQ(english.size(), 201u);
    const std::set<std::wstring> chineseOnly = {L"IMAGE_FORMAT_LABEL", L"VIEW_VIDEO_MENU_ITEM",
                                                L"STOP_VIEWING_VIDEO_MENU_ITEM"};
    for (const std::wstring& key : chineseOnly) {
        EXPECT_EQ(blocks[1].entries.count(key), 1u) << wxString(key);
    }
    // Every non-English key must also exist in English, except the three ZH-CN-only keys, and must
    // carry the same placeholders in the same order, so formatting does not break in any language.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        for (const auto& [key, value] : blocks[i].entries) {
            const auto en = english.find(key);
            if (en == english.end()) {
                EXPECT_TRUE(i == 1 && chineseOnly.count(key)) << wxString(key) << " in " << wxString(blocks[i].tag);
                continue;
            }
            EXPECT_EQ(placeholders(value), placeholders(en->second))
                << wxString(key) << " in " << wxString(blocks[i].tag);
        }
    }

    // Raw catalogue values, so line breaks appear as a backslash followed by n; translate expands
    // them, as the first test shows.
    const std::map<std::wstring, std::wstring> fixed = {
        {L"LOGFILE_OPEN_ERROR_MSG", L"The log file %s cannot be opened (%s)"},
        {L"QUIT_WHILE_USING_MSG", L"You are currently using USB devices.\\n\\nAre you sure you want to quit?"},
        {L"INSTALL_SERVICE_BUSY_USING_MSG",
         L"You must stop using all USB devices before installing the client as a service"},
        {L"GET_SSL_PASSWORD", L"Enter the SSL certificate password:"},
        {L"PLEASE_WAIT_SEARCHING_HUBS", L"(Please wait, searching for servers...)"},
        {L"AUTO_USE_OFF_FOR_DEVICE_PORT", L"(Auto-Use now off for this device/port)"},
        {L"AUTO_USE_OFF_FOR_DEVICE", L"(Auto-Use now off for this device)"},
        {L"AUTO_USE_OFF_FOR_PORT", L"(Auto-Use now off for this port)"},
        {L"AUTO_USE_OFF_FOR_HUB", L"(Auto-Use now off for this server)"},
        {L"AUTO_USE_OFF", L"(Auto-Use all is now off)"},
        {L"ERROR_USING_DEVICE", L"There was a error using this device.\\n%s"},
        {L"NOT_AUTHORIZED", L"You are not authorized to access this device."},
        {L"UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
         L"Note, you are auto-using server '%s' but you are not authorized to use attached device '%s'"},
    };
    for (const auto& [key, value] : fixed) {
        const auto en = english.find(key);
        ASSERT_NE(en, english.end()) << wxString(key);
        EXPECT_EQ(en->second, value) << wxString(key);
    }
}

}  // namespace
