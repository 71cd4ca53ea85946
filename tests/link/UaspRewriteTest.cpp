/*
 * Checks rewriteUaspInterfaces on hand-built USB configuration descriptors. The function steps
 * from descriptor to descriptor by each one's length byte, changes protocol 0x62 to 0x50 on
 * class-8 interfaces, and returns how many it changed. The second test cuts the data short to show
 * that the walk stops instead of reading past the given length.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link/ProtocolHandler.h"

namespace {

// Nine bytes in the standard interface layout: length 9, type 4, number, alternate setting, two
// endpoints, class, subclass 6, protocol, string index.
std::vector<uint8_t> interfaceDescriptor(uint8_t alternate, uint8_t cls, uint8_t protocol) {
    return {9, 4, 0, alternate, 2, cls, 6, protocol, 0};
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

TEST(UaspRewrite, EveryUasMassStorageAlternateBecomesBulkOnly) {
    // A 9-byte configuration header comes first. Its total-length field is left at 0, so the count
    // depends only on the length passed in.
    std::vector<uint8_t> config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    append(config, interfaceDescriptor(0, 8, 0x50));
    append(config, {7, 5, 0x81, 2, 0, 2, 0});
    append(config, interfaceDescriptor(1, 8, 0x62));
    append(config, {7, 5, 0x82, 2, 0, 2, 0});
    append(config, interfaceDescriptor(2, 8, 0x62));
    append(config, interfaceDescriptor(3, 3, 0x62));  // not mass storage
    EXPECT_EQ(rewriteUaspInterfaces(config.data(), static_cast<uint32_t>(config.size())), 2);
    // The protocol is at offset 7 of each interface. Each index adds the 9-byte header and the
    // 9-byte interfaces and 7-byte endpoints that come before that interface.
    EXPECT_EQ(config[9 + 7], 0x50);
    EXPECT_EQ(config[9 + 9 + 7 + 7], 0x50);
    EXPECT_EQ(config[9 + 9 + 7 + 9 + 7 + 7], 0x50);
    EXPECT_EQ(config.back() , 0);  // untouched tail
    EXPECT_EQ(config[config.size() - 2], 0x62);
}

TEST(UaspRewrite, WalkStopsAtTheDataEnd) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t length;
        int rewritten;
    };
    std::vector<uint8_t> uas = interfaceDescriptor(0, 8, 0x62);
    const Case cases[] = {
        {uas, 9, 1},
        {uas, 8, 1},                        // the first 8 bytes are enough
        {uas, 7, 0},                        // an interface cut short ends the walk
        {{0, 4, 0, 0, 0, 8, 0, 0x62}, 8, 0},  // zero length ends the walk
        {{2, 5}, 1, 0},                     // the type byte lies outside the data
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data = c.data;
        EXPECT_EQ(rewriteUaspInterfaces(data.data(), c.length), c.rewritten) << c.length;
    }
}

}  // namespace
