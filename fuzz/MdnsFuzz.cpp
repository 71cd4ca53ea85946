// Feeds the input as a received multicast DNS datagram to the browser's
// parser and report decision, and checks what comes out stays within its
// bounds. The input's first byte also picks a service type for the query
// builder, whose output must parse back as a complete message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/MdnsParser.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkRecord(const MdnsAnswerRecord& r) {
    check(r.txt.size() <= MdnsAnswerRecord::maxKeyBytes);
    check(r.ptrName.size() <= MdnsAnswerRecord::maxNameBytes);
    check(r.ipv4.size() <= 15);
    check(r.ipv6.size() <= 45);
    check(r.ptrName.empty() || r.ptrName.back() == '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so a read one byte past the datagram shows.
    const std::vector<uint8_t> datagram(data, data + size);
    MdnsAnswerRecord record;
    parseMdnsDatagram(datagram.data(), datagram.size(), record);
    checkRecord(record);

    for (const char* question : {"_kxusb._tcp.local.", "_ssl_kxusb._tcp.local."}) {
        for (bool preferIPv6 : {false, true}) {
            const auto report = decideMdnsReport(record, question, preferIPv6);
            if (!report) continue;
            check(report->port != 0 && !report->host.empty());
            check(report->host == record.ipv4 || report->host == record.ipv6);
            check(report->key == record.txt);
        }
    }

    if (size > 0) {
        const std::string serviceType(reinterpret_cast<const char*>(data + 1),
                                      std::min<std::size_t>(size - 1, data[0] % 48));
        const std::vector<uint8_t> query = buildMdnsQuery(serviceType, data[0] & 1);
        MdnsAnswerRecord fromQuery;
        check(parseMdnsDatagram(query.data(), query.size(), fromQuery));
    }
    return 0;
}
