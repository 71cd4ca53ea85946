// A server's text is kept only up to a bound, cut where it is read from the
// message: before it is converted or copied, at a character boundary, and
// marked as cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wire/Fields.h"
#include "wire/ServerNotices.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A message whose payload is `text` at 33 (what servers send at
// wire::serverMessage::textOffset).
Bytes withText(const std::string& text) {
    Bytes m(33 + text.size(), 0);
    m[0] = MSG_SERVER_MESSAGE;
    wire::putLe32(m.data() + wire::payloadLengthOffset, static_cast<uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), m.begin() + 33);
    return m;
}

wxString read(const Bytes& m, bool locale = false, size_t limit = wire::maxNoticeTextBytes) {
    const wire::MessageView view(m.data(), m.size());
    return wire::noticeText(view, wire::serverMessage::textOffset, locale, limit);
}

TEST(NoticeText, TextsPastTheBoundAreCutAtACharacterAndMarked) {
    const size_t limit = wire::maxNoticeTextBytes;
    const std::string mark = wire::textCutMark;
    const std::string a(limit, 'a');
    const std::string eu = "\xE2\x82\xAC";  // U+20AC, three bytes
    const struct {
        const char* what;
        std::string sent;
        std::string kept;
    } cases[] = {
        {"short, terminated", std::string("hi\0rest", 7), "hi"},
        {"exactly the bound, no terminator", a, a},
        {"exactly the bound, then the terminator", a + std::string(1, '\0') + "tail", a},
        {"one byte over", a + "b", a + mark},
        {"a character across the bound", std::string(limit - 1, 'a') + eu, std::string(limit - 1, 'a') + mark},
        {"a character ending at the bound", std::string(limit - 3, 'a') + eu + "b",
         std::string(limit - 3, 'a') + eu + mark},
        {"terminator past the bound", a + "bbb" + std::string(1, '\0'), a + mark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(withText(c.sent)).utf8_string(), c.kept);
    }
    // The bound is the caller's to choose (a reverse-client list gets more).
    EXPECT_EQ(read(withText("abcdef"), false, 4).utf8_string(), "abcd" + mark);
    // The locale's reading is cut the same way.
    EXPECT_EQ(read(withText(a + "b"), true).utf8_string(), a + mark);
}

// What a 20 MiB message yields: the bound, not the message.
TEST(NoticeText, HugeTextYieldsTheBound) {
    const Bytes m = withText(std::string(size_t{20} << 20, 'x'));
    for (const bool locale : {false, true}) {
        const wxString text = read(m, locale);
        EXPECT_EQ(text.length(), wire::maxNoticeTextBytes + std::string(wire::textCutMark).size());
        EXPECT_TRUE(text.EndsWith(wire::textCutMark));
    }
}

}  // namespace
