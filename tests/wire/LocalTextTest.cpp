// Texts a server sends in the local encoding: UTF-8 first, then the C
// library's encoding, then the bytes escaped; never an empty text.
#include <gtest/gtest.h>

#include <string>

#include "support/CharacterType.h"
#include "wire/LocalText.h"

namespace {

std::string textOf(const std::string& bytes) { return wire::localText(bytes.data(), bytes.size()).utf8_string(); }

TEST(LocalText, ReadsUtf8ThenTheLocaleThenEscapes) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        kxtest::CharacterType type(locale);
        if (!type.took) continue;
        SCOPED_TRACE(locale);
        struct Case {
            std::string bytes;
            std::string text;  // UTF-8
        };
        const Case cases[] = {
            {"", ""},
            {"plain words", "plain words"},
            {"Gr\xC3\xBC\xC3\x9F"
             "e aus dem Labor",
             "Gr\xC3\xBC\xC3\x9F"
             "e aus dem Labor"},
            {"\xE2\x82\xAC 5, \xF0\x9F\x94\x8C", "\xE2\x82\xAC 5, \xF0\x9F\x94\x8C"},
            // Neither UTF-8 nor text in these locales: the bytes, escaped.
            {"Gr\xFC\xDF"
             "e",
             "Gr\\xfc\\xdf"
             "e"},
            {"\xC0\xAF", "\\xc0\\xaf"},           // an overlong "/"
            {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate
            {"cut \xE2\x82", "cut \\xe2\\x82"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(wire::isUtf8(c.bytes.data(), c.bytes.size()), c.text == c.bytes);
            EXPECT_EQ(textOf(c.bytes), c.text);
        }
    }
}

}  // namespace
