// Multicast DNS messages (RFC 1035 format, RFC 6762/6763 use) as the server
// browser needs them: the browse query it sends and what it takes from an
// answer. Pure functions over bytes, with no socket and no framework state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What one received datagram says about a server. Every text is bounded, so
// a hostile datagram cannot make it grow.
struct MdnsAnswerRecord {
    static constexpr std::size_t maxKeyBytes = 36;
    // The longest name text: 255 octets on the wire less the root's length byte.
    static constexpr std::size_t maxNameBytes = 254;

    std::string ipv4;     // numeric text of the last A record
    std::string ipv6;     // numeric text of the last AAAA record
    uint16_t port = 0;    // port of the last SRV record
    std::string txt;      // first character-string of the last TXT record, cut to maxKeyBytes
    std::string ptrName;  // name carried by the last PTR record, "label.label.local."
    // Whether the record of that kind kept above came with a time to live of
    // 0: a goodbye, which withdraws what it says (RFC 6762 section 10.1).
    bool ipv4Goodbye = false;
    bool ipv6Goodbye = false;
    bool portGoodbye = false;
    bool ptrGoodbye = false;
};

// A server to report: where to connect and the key it is known by.
struct MdnsServerReport {
    std::string host;
    uint16_t port = 0;
    bool useTls = false;
    std::string key;
};

// Fills `record` from a datagram; later records of a type replace earlier
// ones. Reads nothing outside [data, data + size). A record that does not fit
// or is malformed ends its section, and the sections after it are not read;
// what was filled before stays. Returns true when every record the header
// announced was read.
bool parseMdnsDatagram(const uint8_t* data, std::size_t size, MdnsAnswerRecord& record);

// The name a browse asks for: the service type (at most 31 bytes of its
// UTF-8) followed by ".local.".
std::string mdnsQuestionName(const std::string& serviceTypeUtf8);

// One PTR question for the service type's question name. `unicastResponse`
// sets the top bit of the class (RFC 6762 "QU" question).
std::vector<uint8_t> buildMdnsQuery(const std::string& serviceTypeUtf8, bool unicastResponse);

// Whether an answer names a usable server for `questionName`, and which.
// The IPv4 address wins unless `preferIPv6` and an IPv6 address is there.
// A goodbye names none, nor does an address no server can have (unspecified,
// broadcast or multicast).
std::optional<MdnsServerReport> decideMdnsReport(const MdnsAnswerRecord& record, const std::string& questionName,
                                                 bool preferIPv6);

// Whether a numeric address may be a server's: not unspecified, broadcast,
// multicast or reserved (an IPv4-mapped address is judged as IPv4).
bool mdnsAddressUsable(const std::string& host);
