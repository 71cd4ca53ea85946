/*
 * Checks two address helpers against tables of cases: splitHostPort, which trims the text and
 * splits off a port, and isTetherlyAddress, which accepts one shape of name; each failure names
 * its input.
 */
#include <gtest/gtest.h>

#include "base/ServerAddress.h"

TEST(ServerAddress, SplitHostPort) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    // Per the cases: a missing port gives 7575, brackets stay on the host, colons without brackets
    // stay in the host, digits are read up to the first non-digit ("12ab" gives 12), no digits
    // give 0, and the range is not checked.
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
        // Starting at -1 shows whether a call left the port unset.
        int port = -1;
        splitHostPort(c.text, host, port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(ServerAddress, TetherlyAddress) {
    struct Case {
        std::string text;
        bool tetherly;
    };
    // Accepted: 21 to 29 characters ending in the only dash, with no colon or dot; "é" counts
    // once.
    const Case cases[] = {
        {std::string(20, 'a') + "-", true},        // 21 characters
        {std::string(28, 'a') + "-", true},        // 29
        {std::string(19, 'a') + "-", false},       // 20
        {std::string(29, 'a') + "-", false},       // 30
        {std::string(10, 'a') + "-b-" + std::string(9, 'c'), false},  // two dashes
        {std::string(21, 'a'), false},             // no dash
        {std::string(20, 'a') + ":", false},
        {std::string(10, 'a') + "-" + std::string(5, 'b') + "." + std::string(5, 'c'), false},
        {"\xc3\xa9" + std::string(19, 'a') + "-", true},  // characters, not bytes
    };
    for (const Case& c : cases) EXPECT_EQ(isTetherlyAddress(wxString::FromUTF8(c.text)), c.tetherly) << c.text;
}
