// Hand-made DNS messages for the browser's tests: names, records and whole
// datagrams, well-formed or deliberately broken.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace dnsbytes {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes u16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)}; }
inline Bytes u32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Plain labels of a dotted name, ending with the root: "a.b." -> 1 a 1 b 0.
inline Bytes name(const std::string& dotted) {
    Bytes out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        if (dot > start) {
            out.push_back(static_cast<uint8_t>(dot - start));
            out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        }
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// Labels without the root, to be followed by a pointer.
inline Bytes labels(const std::string& dotted) {
    Bytes out = name(dotted);
    out.pop_back();
    return out;
}

inline Bytes pointer(unsigned offset) {
    return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

inline Bytes header(unsigned questions, unsigned answers, unsigned authority = 0, unsigned additional = 0,
                    unsigned flags = 0x8400, unsigned id = 0) {
    return cat({u16(id), u16(flags), u16(questions), u16(answers), u16(authority), u16(additional)});
}

// A resource record; `length` overrides the data length written.
inline Bytes record(const Bytes& owner, uint16_t type, const Bytes& data, long length = -1, uint32_t ttl = 120) {
    return cat(
        {owner, u16(type), u16(0x8001), u32(ttl), u16(length < 0 ? data.size() : static_cast<unsigned>(length)), data});
}

inline Bytes question(const std::string& dotted, uint16_t type = PTR, unsigned qclass = 1) {
    return cat({name(dotted), u16(type), u16(qclass)});
}

inline Bytes ipv4(const char* text) {
    Bytes out(4);
    inet_pton(AF_INET, text, out.data());
    return out;
}

inline Bytes ipv6(const char* text) {
    Bytes out(16);
    inet_pton(AF_INET6, text, out.data());
    return out;
}

inline Bytes srvData(unsigned port, const std::string& target = "hub.local.") {
    return cat({u16(0), u16(0), u16(port), name(target)});
}

inline Bytes txtData(std::initializer_list<std::string> strings) {
    Bytes out;
    for (const std::string& s : strings) {
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// The usual answer of one server: PTR, then SRV, TXT and A as additional
// records, all names written out in full.
// `ttl` 0 makes it a goodbye. An address with a ":" is given as AAAA.
inline Bytes serviceAnswer(const std::string& instance, const std::string& type, const char* address, unsigned port,
                           const std::string& key, uint32_t ttl = 120) {
    const std::string full = instance + "." + type + ".local.";
    const bool v6 = std::string(address).find(':') != std::string::npos;
    return cat({header(0, 1, 0, 3), record(name(type + ".local."), PTR, name(full), -1, ttl),
                record(name(full), SRV, srvData(port), -1, ttl), record(name(full), TXT, txtData({key}), -1, ttl),
                record(name("hub.local."), v6 ? AAAA : A, v6 ? ipv6(address) : ipv4(address), -1, ttl)});
}

inline std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes unhex(const std::string& text) {
    Bytes out;
    const auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>((value(text[i]) << 4) | value(text[i + 1])));
    return out;
}

}  // namespace dnsbytes
