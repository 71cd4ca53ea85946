// The walks over configuration descriptor sets: endpoint kinds and the UAS
// rewrite, each within the bytes it is given.
#include <gtest/gtest.h>

#include <vector>

#include "wire/UsbDescriptors.h"
#include "wire/UsbIp.h"

namespace {

std::vector<uint8_t> interfaceDescriptor(uint8_t alternate, uint8_t cls, uint8_t protocol) {
    return {9, 4, 0, alternate, 2, cls, 6, protocol, 0};
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

TEST(UaspRewrite, EveryUasMassStorageAlternateBecomesBulkOnly) {
    std::vector<uint8_t> config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    append(config, interfaceDescriptor(0, 8, 0x50));
    append(config, {7, 5, 0x81, 2, 0, 2, 0});
    append(config, interfaceDescriptor(1, 8, 0x62));
    append(config, {7, 5, 0x82, 2, 0, 2, 0});
    append(config, interfaceDescriptor(2, 8, 0x62));
    append(config, interfaceDescriptor(3, 3, 0x62));  // not mass storage
    EXPECT_EQ(rewriteUaspInterfaces(config.data(), static_cast<uint32_t>(config.size())), 2);
    EXPECT_EQ(config[9 + 7], 0x50);
    EXPECT_EQ(config[9 + 9 + 7 + 7], 0x50);
    EXPECT_EQ(config[9 + 9 + 7 + 9 + 7 + 7], 0x50);
    EXPECT_EQ(config.back(), 0);  // untouched tail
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
        {uas, 8, 1},                          // the first 8 bytes are enough
        {uas, 7, 0},                          // an interface cut short ends the walk
        {{0, 4, 0, 0, 0, 8, 0, 0x62}, 8, 0},  // zero length ends the walk
        {{2, 5}, 1, 0},                       // the type byte lies outside the data
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data = c.data;
        EXPECT_EQ(rewriteUaspInterfaces(data.data(), c.length), c.rewritten) << c.length;
    }
}

// Configuration 1: bulk 0x81, interrupt 0x82, isochronous 0x03, control
// 0x04 after an interface; configuration 2: interrupt 0x81.
std::vector<uint8_t> twoConfigurations() {
    std::vector<uint8_t> first = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    append(first, interfaceDescriptor(0, 0xff, 0));
    append(first, {7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x82, 3, 8, 0, 4, 7, 5, 0x03, 1, 0xc0, 0, 1, 7, 5, 0x04, 0, 64, 0, 0});
    first[2] = uint8_t(first.size());
    std::vector<uint8_t> second = {9, 2, 0, 0, 1, 2, 0, 0x80, 50};
    append(second, interfaceDescriptor(0, 0xff, 0));
    append(second, {7, 5, 0x81, 3, 8, 0, 4});
    second[2] = uint8_t(second.size());
    append(first, second);
    return first;
}

TEST(EndpointKind, FromTheEndpointOfTheActiveConfiguration) {
    const std::vector<uint8_t> all = twoConfigurations();
    const size_t firstLength = all[2];
    std::vector<uint8_t> zeroTotal = all;
    zeroTotal[2] = 0;
    std::vector<uint8_t> zeroLength = all;
    zeroLength[9 + 9] = 0;  // the first endpoint's bLength
    struct Case {
        const std::vector<uint8_t>& data;
        size_t length;
        uint32_t configuration;
        uint8_t endpoint;
        uint8_t kind;
    };
    const Case cases[] = {
        {all, all.size(), 1, 0x81, urb::pipeBulk},
        {all, all.size(), 1, 0x82, urb::pipeInterrupt},
        {all, all.size(), 1, 0x03, urb::pipeIsochronous},
        {all, all.size(), 1, 0x04, urb::pipeInterrupt},  // control endpoints besides 0
        {all, all.size(), 2, 0x81, urb::pipeInterrupt},
        {all, all.size(), 1, 0x85, urb::pipeUnknown},
        {all, all.size(), 3, 0x81, urb::pipeUnknown},         // no such configuration
        {all, 8, 1, 0x81, urb::pipeUnknown},                  // not even a configuration head
        {all, 9 + 9 + 3, 1, 0x81, urb::pipeUnknown},          // the endpoint's attributes cut off
        {all, 9 + 9 + 4, 1, 0x81, urb::pipeBulk},             // its first four bytes are enough
        {all, firstLength + 8, 2, 0x81, urb::pipeUnknown},    // the second head cut short
        {zeroTotal, all.size(), 2, 0x81, urb::pipeUnknown},   // a zero wTotalLength ends the walk
        {zeroLength, all.size(), 1, 0x82, urb::pipeUnknown},  // so does a zero bLength
    };
    for (const Case& c : cases)
        EXPECT_EQ(endpointKind(c.data.data(), c.length, c.configuration, c.endpoint), c.kind)
            << "length " << c.length << " configuration " << c.configuration << " endpoint " << int(c.endpoint);
}

}  // namespace
