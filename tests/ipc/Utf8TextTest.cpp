// Lenient UTF-8 decoding of what local callers send.
#include <gtest/gtest.h>

#include <string>

#include "ipc/Utf8Text.h"

namespace {

std::u32string codePoints(const wxString& text) {
    std::u32string out;
    for (wxUniChar c : text) out.push_back(static_cast<char32_t>(c.GetValue()));
    return out;
}

TEST(Utf8Text, IllFormedPartsBecomeOneReplacementEach) {
    const struct {
        std::string bytes;
        std::u32string text;
    } cases[] = {
        {"", U""},
        {"LIST", U"LIST"},
        {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
        {"\xEF\xBF\xBD", U"\uFFFD"},    // a replacement sent as such stays one
        {"LIST\xFF", U"LIST\uFFFD"},    // never a lead byte
        {"\x80\xBF", U"\uFFFD\uFFFD"},  // stray continuations
        {"\xC0\xAF", U"\uFFFD\uFFFD"},  // overlong "/"
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", U"\uFFFD"},                            // cut at the end
        {"\xE2\x82x", U"\uFFFDx"},                          // cut by an ASCII byte, which stays
        {"\xF0\x9F\x98\xC3\xA9", U"\uFFFD\u00E9"},
        {"\xF8\x88\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(codePoints(decodeUtf8Lenient(c.bytes.data(), c.bytes.size())), c.text);
    }
}

TEST(Utf8Text, WellFormedOnlyWithoutAnIllFormedPart) {
    const struct {
        std::string bytes;
        bool wellFormed;
    } cases[] = {
        {"", true},
        {"Caf\xC3\xA9", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\xEF\xBF\xBD", true},   // a replacement character as typed
        {"Caf\xE9", false},       // Latin-1
        {"\xC0\xAF", false},      // overlong
        {"\xED\xA0\x80", false},  // a surrogate
        {"\xE2\x82", false},      // cut at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(isWellFormedUtf8(c.bytes.data(), c.bytes.size()), c.wellFormed);
    }
}

}  // namespace
