#include "discovery/MdnsParser.h"

#include <algorithm>
#include <cstddef>

#include "os/Net.h"

namespace {

constexpr uint16_t typeA = 1;
constexpr uint16_t typePTR = 12;
constexpr uint16_t typeTXT = 16;
constexpr uint16_t typeAAAA = 28;
constexpr uint16_t typeSRV = 33;
constexpr uint16_t classIN = 1;
constexpr uint16_t unicastResponseBit = 0x8000;

constexpr std::size_t headerSize = 12;
constexpr std::size_t maxLabelBytes = 63;
constexpr int maxLabels = 64;
// Compression pointers followed for one name; enough for any real message,
// and it ends loops and chains alike.
constexpr int maxPointerHops = 16;
constexpr std::size_t maxServiceTypeBytes = 31;

uint16_t u16At(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Reads the name at `pos`. `next` becomes the position just after the name
// as written there (after its first pointer, if it has one). `text`, when
// given, receives the labels joined with "." and ending with ".". False when
// the name is malformed: runs past the datagram, has a label longer than 63
// bytes or one of the reserved label kinds (0x40, 0x80), more than 64 labels,
// more than maxNameBytes of text, a pointer outside the datagram or too many
// pointers.
bool readName(const uint8_t* data, std::size_t size, std::size_t pos, std::size_t& next, std::string* text) {
    std::string out;
    std::size_t cursor = pos;
    bool jumped = false;
    int hops = 0;
    int labels = 0;
    for (;;) {
        if (cursor >= size) return false;
        const uint8_t length = data[cursor];
        if (length == 0) {
            if (!jumped) next = cursor + 1;
            break;
        }
        if ((length & 0xC0) == 0xC0) {
            if (cursor + 1 >= size) return false;
            const std::size_t target = static_cast<std::size_t>(((length & 0x3F) << 8) | data[cursor + 1]);
            if (!jumped) next = cursor + 2;
            jumped = true;
            if (target >= size || ++hops > maxPointerHops) return false;
            cursor = target;
            continue;
        }
        if (length > maxLabelBytes) return false;
        if (size - cursor - 1 < length) return false;
        if (++labels > maxLabels) return false;
        if (out.size() + length + 1 > MdnsAnswerRecord::maxNameBytes) return false;
        out.append(reinterpret_cast<const char*>(data + cursor + 1), length);
        out += '.';
        cursor += 1 + length;
    }
    if (text) *text = out.empty() ? std::string(".") : out;
    return true;
}

void takeRecordData(const uint8_t* data, std::size_t size, uint16_t type, bool goodbye, std::size_t start,
                    std::size_t length, MdnsAnswerRecord& record) {
    const uint8_t* p = data + start;
    switch (type) {
        case typeA:
            if (length == 4) {
                record.ipv4 = os::addressText(p, 4);
                record.ipv4Goodbye = goodbye;
            }
            break;
        case typeAAAA:
            if (length == 16) {
                record.ipv6 = os::addressText(p, 16);
                record.ipv6Goodbye = goodbye;
            }
            break;
        case typeSRV:
            // priority, weight, port, target
            if (length >= 8) {
                record.port = u16At(p + 4);
                record.portGoodbye = goodbye;
            }
            break;
        case typeTXT: {
            std::size_t n = 0;
            if (length > 0) {
                n = p[0];
                if (n > length - 1) n = length - 1;  // a string never reaches past its record
                if (n > MdnsAnswerRecord::maxKeyBytes) n = MdnsAnswerRecord::maxKeyBytes;
            }
            record.txt.assign(reinterpret_cast<const char*>(p + (length > 0 ? 1 : 0)), n);
            break;
        }
        case typePTR: {
            // The name's own bytes must lie within the record; its pointers
            // may lead anywhere in the datagram.
            std::size_t next = 0;
            std::string name;
            if (length > 0 && readName(data, size, start, next, &name) && next <= start + length) {
                record.ptrName = name;
                record.ptrGoodbye = goodbye;
            }
            break;
        }
        default: break;
    }
}

// One resource record at `pos`; false when it is malformed or does not fit.
bool readRecord(const uint8_t* data, std::size_t size, std::size_t& pos, MdnsAnswerRecord& record) {
    std::size_t cursor = 0;
    if (!readName(data, size, pos, cursor, nullptr)) return false;
    if (size - cursor < 10) return false;
    const uint16_t type = u16At(data + cursor);
    // The class (2) does not matter here; a time to live (4) of 0 says
    // goodbye.
    const bool goodbye = u16At(data + cursor + 4) == 0 && u16At(data + cursor + 6) == 0;
    const std::size_t length = u16At(data + cursor + 8);
    cursor += 10;
    if (size - cursor < length) return false;
    takeRecordData(data, size, type, goodbye, cursor, length, record);
    pos = cursor + length;
    return true;
}

}  // namespace

bool parseMdnsDatagram(const uint8_t* data, std::size_t size, MdnsAnswerRecord& record) {
    if (!data || size < headerSize) return false;
    // Answers are taken whatever their id and flags.
    const unsigned questions = u16At(data + 4);
    const unsigned sections[3] = {u16At(data + 6), u16At(data + 8), u16At(data + 10)};
    std::size_t pos = headerSize;
    for (unsigned i = 0; i < questions; ++i) {
        std::size_t next = 0;
        if (!readName(data, size, pos, next, nullptr) || size - next < 4) return false;
        pos = next + 4;
    }
    for (unsigned count : sections)
        for (unsigned i = 0; i < count; ++i)
            if (!readRecord(data, size, pos, record)) return false;
    return true;
}

std::string mdnsQuestionName(const std::string& serviceTypeUtf8) {
    return serviceTypeUtf8.substr(0, maxServiceTypeBytes) + ".local.";
}

std::vector<uint8_t> buildMdnsQuery(const std::string& serviceTypeUtf8, bool unicastResponse) {
    // id 0, flags 0, one question, no answer, authority or additional records
    std::vector<uint8_t> query = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const std::string name = mdnsQuestionName(serviceTypeUtf8);
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        // Empty labels cannot be written (a zero length ends the name); a
        // service type is far shorter than one label's limit.
        const std::size_t length = std::min(dot - start, maxLabelBytes);
        if (length > 0) {
            query.push_back(static_cast<uint8_t>(length));
            query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                         name.begin() + static_cast<std::ptrdiff_t>(start + length));
        }
        start = dot + 1;
    }
    query.push_back(0);
    const uint16_t qclass = unicastResponse ? (classIN | unicastResponseBit) : classIN;
    query.push_back(0);
    query.push_back(static_cast<uint8_t>(typePTR));
    query.push_back(static_cast<uint8_t>(qclass >> 8));
    query.push_back(static_cast<uint8_t>(qclass & 0xFF));
    return query;
}

bool mdnsAddressUsable(const std::string& host) {
    const os::IpAddress a = os::parseAddress(host);
    const uint8_t* b = a.bytes;
    if (a.length == 16) {
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(b, b + 12, mapped)) {
            b += 12;  // judged as the IPv4 address it carries
        } else {
            // unspecified (::) and multicast (ff00::/8)
            return b[0] != 0xFF && !std::all_of(b, b + 16, [](uint8_t x) { return x == 0; });
        }
    } else if (a.length != 4) {
        return false;
    }
    // "this network" (0/8, holding 0.0.0.0), multicast (224/4) and the
    // reserved range up to the limited broadcast (240/4)
    return b[0] != 0 && b[0] < 224;
}

std::optional<MdnsServerReport> decideMdnsReport(const MdnsAnswerRecord& record, const std::string& questionName,
                                                 bool preferIPv6) {
    MdnsServerReport report;
    if (!record.ipv4.empty()) {
        if (record.port == 0) return std::nullopt;
        const bool v6 = preferIPv6 && !record.ipv6.empty();
        report.host = v6 ? record.ipv6 : record.ipv4;
        if (v6 ? record.ipv6Goodbye : record.ipv4Goodbye) return std::nullopt;
    } else if (!record.ipv6.empty() && record.port != 0) {
        report.host = record.ipv6;
        if (record.ipv6Goodbye) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // A goodbye withdraws the service: it is never a reason to connect.
    if (record.ptrGoodbye || record.portGoodbye) return std::nullopt;
    if (!mdnsAddressUsable(report.host)) return std::nullopt;
    const std::string& ptr = record.ptrName;
    if (questionName.empty() || ptr.size() < questionName.size() ||
        ptr.compare(ptr.size() - questionName.size(), questionName.size(), questionName) != 0)
        return std::nullopt;
    report.port = record.port;
    report.useTls = ptr.find("SSL") != std::string::npos;
    report.key = record.txt;
    return report;
}
