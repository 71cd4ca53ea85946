/*
 * Checks the parsing of server addresses: splitting a host from its port with a default port,
 * telling the dashed address form by its shape, and Base58 decoding and encoding of fixed-size
 * byte blocks, each as a table of cases traced by their input text. The dashed form joins a Base58
 * id and a Base58 pin with one dash; decodeTetherlyAddress fills a 16-byte id and a 4-byte pin
 * from it, and encodeBase58 reports the buffer size it needs even when it fails.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/ServerAddress.h"

// As the cases show, surrounding spaces are trimmed, a missing port gives 7575, a port stops at
// its first non-digit ("12ab" gives 12), no digits at all give 0, and the value is not
// range-checked (99999 and -5 come through as written).
TEST(ServerAddress, SplitHostPort) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"  192.168.1.5:7575  ", "192.168.1.5", 7575},
        {"server.local", "server.local", 7575},
        {"[fe80::1]:7574", "[fe80::1]", 7574},
        {"[fe80::1]", "[fe80::1]", 7575},
        {"fe80::1", "fe80::1", 7575},
        {"host:", "host", 0},
        {"host:12ab", "host", 12},
        {"host:99999", "host", 99999},
        {"host:-5", "host", -5},
        {"[::1]:x", "[::1]", 0},
        {"", "", 7575},
    };
    for (const Case& c : cases) {
        wxString host;
        // Preset to -1 so a case passes only if splitHostPort writes the port every time, the
        // defaulted ones included.
        int port = -1;
        splitHostPort(c.text, host, port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// An address qualifies only with 21 to 29 characters in all and exactly one dash; a dot rules it
// out even when the length and the single dash fit.
TEST(ServerAddress, TetherlyAddress) {
    struct Case {
        std::string text;
        bool tetherly;
    };
    const Case cases[] = {
        {std::string(20, 'a') + "-", true},                           // 21 characters
        {std::string(28, 'a') + "-", true},                           // 29
        {std::string(19, 'a') + "-", false},                          // 20
        {std::string(29, 'a') + "-", false},                          // 30
        {std::string(10, 'a') + "-b-" + std::string(9, 'c'), false},  // two dashes
        {std::string(21, 'a'), false},                                // no dash
        {std::string(20, 'a') + ":", false},
        {std::string(10, 'a') + "-" + std::string(5, 'b') + "." + std::string(5, 'c'), false},
        {"\xc3\xa9" + std::string(19, 'a') + "-", true},  // characters, not bytes
    };
    for (const Case& c : cases) EXPECT_EQ(isTetherlyAddress(wxString::FromUTF8(c.text)), c.tetherly) << c.text;
}

TEST(ServerAddress, Base58Decoding) {
    struct Case {
        const char* text;
        bool decodes;
        std::vector<uint8_t> pin;  // 4 bytes, big-endian
    };
    const Case cases[] = {
        {"7YXq9G", true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"7YXq9H", false, {}},  // 2^32 does not fit
        {"115R", true, {0x00, 0x00, 0x01, 0x00}},
        {"1151R", true, {0x00, 0x00, 0x34, 0xA8}},  // a "1" inside counts as a zero digit
        {"", true, {0, 0, 0, 0}},
        {"1111", true, {0, 0, 0, 0}},
        {"77em", true, {0x00, 0x12, 0x34, 0x56}},
        {"0", false, {}},
        {"O", false, {}},
        {"I", false, {}},
        {"l", false, {}},
        {"a-b", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Prefilled with 0xAA so a decode that leaves any output byte unwritten, leading zeros
        // included, fails the comparison.
        std::vector<uint8_t> pin(4, 0xAA);
        ASSERT_EQ(decodeBase58(wxString::FromUTF8(c.text), pin.data(), pin.size()), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(pin, c.pin);
        }
    }
    // A non-ASCII character is not a Base58 digit, so the decode fails.
    EXPECT_FALSE(decodeBase58(wxString::FromUTF8("\xc3\xa9"), std::vector<uint8_t>(4).data(), 4));

    std::array<uint8_t, 16> id{};
    std::array<uint8_t, 4> pin{};
    // The part before the dash fills the 16-byte id and the part after it the 4-byte pin.
    ASSERT_TRUE(decodeTetherlyAddress("LxeUnq9kZGnjGz2iLgMoTd-177em", id, pin));
    for (size_t i = 0; i < id.size(); ++i) EXPECT_EQ(id[i], 0xA1 + i) << i;
    EXPECT_EQ(pin, (std::array<uint8_t, 4>{0x00, 0x12, 0x34, 0x56}));
    ASSERT_TRUE(decodeBase58("YcVfxkQb6JRzqk5kF2tNLv", id.data(), id.size()));
    EXPECT_EQ(id, (std::array<uint8_t, 16>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF}));
    // Without the dash, or with a pin too large for 4 bytes, the whole address is rejected.
    EXPECT_FALSE(decodeTetherlyAddress("LxeUnq9kZGnjGz2iLgMoTd177em", id, pin));
    EXPECT_FALSE(decodeTetherlyAddress("LxeUnq9kZGnjGz2iLgMoTd-7YXq9H", id, pin));
}

TEST(ServerAddress, Base58EncodingRoundTripsAndReportsItsSize) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF}, "7YXq9G"},
        {{0x00, 0x00, 0x01, 0x00}, "115R"},
        {{0x00, 0x12, 0x34, 0x56}, "177em"},
        {{0, 0, 0, 0}, "1111"},
        {{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0},
         "LxeUnq9kZGnjGz2iLgMoTd"},
        {std::vector<uint8_t>(16, 0xFF), "YcVfxkQb6JRzqk5kF2tNLv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 30 bytes hold the longest text here, 22 characters, plus its NUL.
        char out[30];
        size_t needed = 0;
        ASSERT_TRUE(encodeBase58(c.bytes.data(), c.bytes.size(), out, sizeof out, &needed));
        EXPECT_STREQ(out, c.text);
        // needed counts the terminating NUL as well as the characters.
        EXPECT_EQ(needed, std::strlen(c.text) + 1);
        EXPECT_EQ(base58Text(c.bytes.data(), c.bytes.size()), c.text);
        std::vector<uint8_t> back(c.bytes.size(), 0xEE);
        // Decoding the encoder's output restores the exact bytes, leading zero bytes included.
        ASSERT_TRUE(decodeBase58(out, back.data(), back.size()));
        EXPECT_EQ(back, c.bytes);
        // One byte short of the NUL fails and still says what it needs.
        size_t again = 0;
        EXPECT_FALSE(encodeBase58(c.bytes.data(), c.bytes.size(), out, needed - 1, &again));
        EXPECT_EQ(again, needed);
    }
}
