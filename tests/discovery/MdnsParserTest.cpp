// What the browser takes from a multicast DNS datagram, which answers name a
// server it reports, and the query it sends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "discovery/DnsBytes.h"
#include "discovery/MdnsParser.h"

using namespace dnsbytes;

namespace {

// The service names a browser asks for; the plain question also accepts answers of the TLS type,
// while the TLS question accepts only those.
const std::string plainQuestion = "_kxusb._tcp.local.";
const std::string sslQuestion = "_ssl_kxusb._tcp.local.";

// Runs the parser on the whole buffer and returns whatever it filled, even after an early stop.
// The parser's result, copied to `complete` when asked, is false in the cases below when the
// datagram ends early or an owner or question name cannot be read.
MdnsAnswerRecord parse(const Bytes& datagram, bool* complete = nullptr) {
    MdnsAnswerRecord record;
    const bool all = parseMdnsDatagram(datagram.data(), datagram.size(), record);
    if (complete) *complete = all;
    return record;
}

// ---------------------------------------------------------------------------
// Which answers make a report

struct ReportCase {
    // Label that SCOPED_TRACE attaches to any failure of this case.
    const char* what;
    Bytes datagram;
    std::string question;
    // Only matters when both an A and an AAAA were seen.
    bool preferIPv6;
    // Empty when the answer must produce no report at all.
    std::optional<MdnsServerReport> expected;
};

// Builds an expected report; `ssl` fills useTls and `key` the TXT text that the report carries.
MdnsServerReport server(const std::string& host, uint16_t port, bool ssl, const std::string& key) {
    MdnsServerReport r;
    r.host = host;
    r.port = port;
    r.useTls = ssl;
    r.key = key;
    return r;
}

// The cases pin down when decideMdnsReport reports: it needs a PTR for the asked type, an SRV with
// a non-zero port and a usable address. The IPv4 address wins unless preferIPv6 is set and an AAAA
// was seen, and a missing TXT leaves the key empty. A plain browser sets useTls for the TLS type
// only when the instance name holds upper-case SSL.
TEST(MdnsReport, AnswersThatNameAServer) {
    const std::string hub = "Hub._kxusb._tcp.local.";
    const Bytes ptr = record(name(plainQuestion), PTR, name(hub));
    const Bytes srv = record(name(hub), SRV, srvData(7575));
    const Bytes txt = record(name(hub), TXT, txtData({"KXS-1"}));
    const Bytes a = record(name("hub.local."), A, ipv4("10.0.0.5"));
    const Bytes aaaa = record(name("hub.local."), AAAA, ipv6("2001:db8::5"));
    // Longer than a key may be: the report keeps only its first 36 bytes, as the 200-byte case
    // expects.
    const std::string longText(200, 'k');

    // header(0, n) announces no question and n answers, so in each hand-built datagram n matches
    // the records concatenated after it.
    const ReportCase cases[] = {
        {"PTR, SRV, TXT and A", serviceAnswer("Hub", "_kxusb._tcp", "10.0.0.5", 7575, "KXS-1"), plainQuestion, false,
         server("10.0.0.5", 7575, false, "KXS-1")},
        {"the same with preferipv6 but no AAAA", cat({header(0, 4), ptr, srv, txt, a}), plainQuestion, true,
         server("10.0.0.5", 7575, false, "KXS-1")},
        {"A without SRV", cat({header(0, 3), ptr, txt, a}), plainQuestion, false, std::nullopt},
        {"SRV with port 0", cat({header(0, 3), ptr, record(name(hub), SRV, srvData(0)), a}), plainQuestion, false,
         std::nullopt},
        {"AAAA and SRV only", cat({header(0, 3), ptr, srv, aaaa}), plainQuestion, false,
         server("2001:db8::5", 7575, false, "")},
        {"A and AAAA, IPv4 wins", cat({header(0, 5), ptr, srv, txt, a, aaaa}), plainQuestion, false,
         server("10.0.0.5", 7575, false, "KXS-1")},
        {"A and AAAA, preferipv6", cat({header(0, 5), ptr, srv, txt, a, aaaa}), plainQuestion, true,
         server("2001:db8::5", 7575, false, "KXS-1")},
        {"no PTR", cat({header(0, 3), srv, txt, a}), plainQuestion, false, std::nullopt},
        {"another service type", serviceAnswer("Hub", "_http._tcp", "10.0.0.5", 80, "x"), plainQuestion, false,
         std::nullopt},
        {"TLS type with SSL in the name, plain browser",
         serviceAnswer("Hub SSL", "_ssl_kxusb._tcp", "10.0.0.6", 7574, "K2"), plainQuestion, false,
         server("10.0.0.6", 7574, true, "K2")},
        {"TLS type, lower-case ssl only", serviceAnswer("hub", "_ssl_kxusb._tcp", "10.0.0.6", 7574, "K3"),
         plainQuestion, false, server("10.0.0.6", 7574, false, "K3")},
        {"TLS browser, TLS type", serviceAnswer("Hub SSL", "_ssl_kxusb._tcp", "10.0.0.6", 7574, "K4"), sslQuestion,
         false, server("10.0.0.6", 7574, true, "K4")},
        {"TLS browser, plain type", serviceAnswer("Hub", "_kxusb._tcp", "10.0.0.5", 7575, "K5"), sslQuestion, false,
         std::nullopt},
        {"200-byte TXT", cat({header(0, 4), ptr, srv, record(name(hub), TXT, txtData({longText})), a}), plainQuestion,
         false, server("10.0.0.5", 7575, false, std::string(36, 'k'))},
        // A goodbye withdraws: every record with a time to live of 0, or
        // the PTR, SRV or address the server would be found by.
        {"goodbye", serviceAnswer("Hub", "_kxusb._tcp", "10.0.0.5", 7575, "KXS-1", 0), plainQuestion, false,
         std::nullopt},
        {"PTR says goodbye", cat({header(0, 4), record(name(plainQuestion), PTR, name(hub), -1, 0), srv, txt, a}),
         plainQuestion, false, std::nullopt},
        {"SRV says goodbye", cat({header(0, 4), ptr, record(name(hub), SRV, srvData(7575), -1, 0), txt, a}),
         plainQuestion, false, std::nullopt},
        {"the A record used says goodbye",
         cat({header(0, 4), ptr, srv, txt, record(name("hub.local."), A, ipv4("10.0.0.5"), -1, 0)}), plainQuestion,
         false, std::nullopt},
        {"a TXT goodbye alone withdraws nothing",
         cat({header(0, 4), ptr, srv, record(name(hub), TXT, txtData({"KXS-1"}), -1, 0), a}), plainQuestion, false,
         server("10.0.0.5", 7575, false, "KXS-1")},
        {"the AAAA not used says goodbye",
         cat({header(0, 5), ptr, srv, txt, a, record(name("hub.local."), AAAA, ipv6("2001:db8::5"), -1, 0)}),
         plainQuestion, false, server("10.0.0.5", 7575, false, "KXS-1")},
        // Addresses no server has.
        {"unspecified", serviceAnswer("Hub", "_kxusb._tcp", "0.0.0.0", 7575, "K"), plainQuestion, false, std::nullopt},
        {"broadcast", serviceAnswer("Hub", "_kxusb._tcp", "255.255.255.255", 7575, "K"), plainQuestion, false,
         std::nullopt},
        {"multicast", serviceAnswer("Hub", "_kxusb._tcp", "224.0.0.251", 7575, "K"), plainQuestion, false,
         std::nullopt},
        {"IPv6 unspecified", serviceAnswer("Hub", "_kxusb._tcp", "::", 7575, "K"), plainQuestion, false, std::nullopt},
        {"IPv6 multicast", serviceAnswer("Hub", "_kxusb._tcp", "ff02::1", 7575, "K"), plainQuestion, false,
         std::nullopt},
        {"IPv4-mapped broadcast", serviceAnswer("Hub", "_kxusb._tcp", "::ffff:255.255.255.255", 7575, "K"),
         plainQuestion, false, std::nullopt},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = decideMdnsReport(parse(c.datagram), c.question, c.preferIPv6);
        // ASSERT ends the whole test on a mismatch, before an empty optional could be dereferenced
        // below.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->host, c.expected->host);
        EXPECT_EQ(found->port, c.expected->port);
        EXPECT_EQ(found->useTls, c.expected->useTls);
        EXPECT_EQ(found->key, c.expected->key);
    }
}

// The TXT comes before the SRV here, so cutting its first string to 36 bytes and dropping the
// second must not throw off the reading of the SRV and A that follow.
TEST(MdnsReport, LongTxtLeavesTheOtherFieldsIntact) {
    const std::string hub = "Hub._kxusb._tcp.local.";
    const Bytes datagram = cat({header(0, 4), record(name(plainQuestion), PTR, name(hub)),
                                record(name(hub), TXT, txtData({std::string(200, 'k'), "second"})),
                                record(name(hub), SRV, srvData(7575)), record(name("h.local."), A, ipv4("10.0.0.5"))});
    bool complete = false;
    const MdnsAnswerRecord r = parse(datagram, &complete);
    // A long TXT is shortened, not treated as a broken datagram.
    EXPECT_TRUE(complete);
    EXPECT_EQ(r.txt, std::string(36, 'k'));
    EXPECT_EQ(r.ptrName, hub);
    EXPECT_EQ(r.port, 7575);
    EXPECT_EQ(r.ipv4, "10.0.0.5");
}

// ---------------------------------------------------------------------------
// Parsing, well-formed and broken

struct ParseCase {
    const char* what;
    Bytes datagram;
    // Expected parser result: false when the datagram stops early or an owner or question name
    // cannot be read.
    bool complete;
    // An empty string, or port 0 below, means the parser must leave that field unset.
    std::string ipv4;
    std::string ipv6;
    uint16_t port;
    std::string txt;
    std::string ptrName;
};

// A PTR record at offset 12 (no question) whose data is `data`; names
// inside `data` that point elsewhere use offsets from the start.
Bytes ptrOnly(const Bytes& data, const Bytes& trailer = {}) {
    // With no question the PTR owner name starts right at offset 12, and `trailer` follows the
    // record, reachable only through pointers inside `data`.
    return cat({header(0, 1), record(name(plainQuestion), PTR, data), trailer});
}

// Offset of the PTR data in ptrOnly(): header, owner name, 10 fixed bytes.
const unsigned ptrDataAt = 12 + static_cast<unsigned>(name(plainQuestion).size()) + 10;

// A PTR whose data is a pointer to a chain of `hops` - 1 more pointers,
// ending in "a.local." (placed after the record).
Bytes pointerChain(int hops) {
    // The 10 fixed bytes are type, class, time to live and data length. With the 19 bytes
    // name(plainQuestion) takes, as in the query test, ptrDataAt is 12 + 19 + 10 = 41; the PTR
    // data is one 2-byte pointer, so the chain starts at 43. For hops = 3 the PTR points to 43, 43
    // points to 45, and 45 points to 47 where a.local. begins: three pointers followed.
    const unsigned chainAt = ptrDataAt + 2;
    Bytes chain;
    for (int i = 1; i < hops; ++i) chain = cat({chain, pointer(chainAt + 2 * static_cast<unsigned>(i))});
    return ptrOnly(pointer(chainAt), cat({chain, name("a.local.")}));
}

// Each copy is followed by a dot: repeated("a", 3) is "a.a.a.", a name of three labels.
std::string repeated(const std::string& label, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += label + ".";
    return out;
}

// Two kinds of damage are told apart. A name that cannot be read inside PTR data drops only that
// field and the parse stays complete. A broken owner or question name, a record running past the
// datagram, or fewer records than announced ends the parse with complete false, keeping fields set
// before that point.
TEST(MdnsParse, WellFormedAndBrokenDatagrams) {
    const std::string hub = "Hub._kxusb._tcp.local.";
    const Bytes a = record(name("h.local."), A, ipv4("10.0.0.5"));
    const Bytes srv = record(name(hub), SRV, srvData(7575));
    const Bytes self = pointer(12);  // the owner name at offset 12 points to itself
    const std::string label63(63, 'x');
    const std::string label62(62, 'y');
    // Three label63 and one label61 encode as 4 length bytes, 250 characters and a final zero, 255
    // bytes; swapping in label62 makes 256, one more than a name may take.
    const std::string label61(61, 'z');

    // In the forward-pointer case, 12 + 9 + 10 + 6 adds the header, the 9-byte owner x.local., the
    // 10 fixed bytes and the 6 bytes of PTR data (a 4-byte Hub label and a 2-byte pointer),
    // landing on the next record's owner name, so the PTR reads Hub._kxusb._tcp.local. from later
    // in the datagram. In the looping-owner case, 12 + a.size() is that record's own owner offset.
    const ParseCase cases[] = {
        {"shorter than a header", Bytes{0, 0, 0, 0, 0}, false, "", "", 0, "", ""},
        {"header only", header(0, 0), true, "", "", 0, "", ""},
        {"question echoed before the answers",
         cat({header(1, 2), question(plainQuestion), record(name(plainQuestion), PTR, name(hub)), a}), true, "10.0.0.5",
         "", 0, "", hub},
        {"compressed names",
         cat({header(1, 2), question(plainQuestion), record(pointer(12), PTR, cat({labels("Hub"), pointer(12)})),
              record(cat({labels("Hub"), pointer(12)}), SRV, cat({u16(0), u16(0), u16(7575), pointer(12)}))}),
         true, "", "", 7575, "", hub},
        {"forward pointer in PTR data",
         cat({header(0, 2), record(name("x.local."), PTR, cat({labels("Hub"), pointer(12 + 9 + 10 + 6)})),
              record(name(plainQuestion), TXT, txtData({"k"}))}),
         true, "", "", 0, "k", hub},
        {"PTR data points to itself: only that record is dropped",
         cat({header(0, 2), record(name(plainQuestion), PTR, pointer(ptrDataAt)), a}), true, "10.0.0.5", "", 0, "", ""},
        {"PTR pointer past the end", ptrOnly(pointer(0x3FFF)), true, "", "", 0, "", ""},
        {"16 pointers followed", pointerChain(16), true, "", "", 0, "", "a.local."},
        {"17 pointers", pointerChain(17), true, "", "", 0, "", ""},
        {"pointer byte cut off", cat({header(0, 1), Bytes{0xC0}}), false, "", "", 0, "", ""},
        {"owner name loops: the section ends",
         cat({header(0, 3), a, record(pointer(12 + static_cast<unsigned>(a.size())), SRV, srvData(1)), srv}), false,
         "10.0.0.5", "", 0, "", ""},
        {"owner pointer past the end", cat({header(0, 2), a, record(pointer(0x3000), SRV, srvData(1))}), false,
         "10.0.0.5", "", 0, "", ""},
        {"64 labels", ptrOnly(name(repeated("a", 64))), true, "", "", 0, "", repeated("a", 64)},
        {"65 labels", ptrOnly(name(repeated("a", 65))), true, "", "", 0, "", ""},
        {"65 labels in an owner name", cat({header(0, 2), a, record(name(repeated("a", 65)), SRV, srvData(1))}), false,
         "10.0.0.5", "", 0, "", ""},
        {"name of 255 bytes", ptrOnly(name(label63 + "." + label63 + "." + label63 + "." + label61 + ".")), true, "",
         "", 0, "", label63 + "." + label63 + "." + label63 + "." + label61 + "."},
        {"name of 256 bytes", ptrOnly(name(label63 + "." + label63 + "." + label63 + "." + label62 + ".")), true, "",
         "", 0, "", ""},
        {"label length 64", ptrOnly(cat({Bytes{64}, Bytes(64, 'a'), Bytes{0}})), true, "", "", 0, "", ""},
        {"reserved label kind 0x80", ptrOnly(Bytes{0x80, 0x01, 0}), true, "", "", 0, "", ""},
        {"PTR name running on past its data",
         cat({header(0, 2), record(name(plainQuestion), PTR, Bytes{3, 'H', 'u', 'b'}), a}), true, "10.0.0.5", "", 0, "",
         ""},
        {"record data past the datagram", cat({header(0, 2), srv, record(name("h.local."), A, ipv4("10.0.0.5"), 200)}),
         false, "", "", 7575, "", ""},
        {"more records announced than present", cat({header(0, 5, 2, 2), srv, a}), false, "10.0.0.5", "", 7575, "", ""},
        {"short A, short AAAA and short SRV are skipped",
         cat({header(0, 4), record(name("h."), A, Bytes{1, 2, 3, 4, 5}), record(name("h."), AAAA, ipv4("10.0.0.9")),
              record(name("h."), SRV, Bytes{0, 0, 0, 0, 0x1D, 0x97, 0}), a}),
         true, "10.0.0.5", "", 0, "", ""},
        {"TXT string longer than its record", cat({header(0, 1), record(name(hub), TXT, Bytes{50, 'a', 'b', 'c'})}),
         true, "", "", 0, "abc", ""},
        {"empty TXT", cat({header(0, 2), record(name(hub), TXT, txtData({"old"})), record(name(hub), TXT, Bytes{})}),
         true, "", "", 0, "", ""},
        {"later records replace earlier ones",
         cat({header(0, 4), a, record(name("h."), A, ipv4("10.0.0.6")), record(name(hub), SRV, srvData(1)), srv}), true,
         "10.0.0.6", "", 7575, "", ""},
        {"authority and additional sections", cat({header(0, 0, 1, 2), a, srv, record(name("h."), AAAA, ipv6("::1"))}),
         true, "10.0.0.5", "::1", 7575, "", ""},
        {"a broken answer section hides the additional one",
         cat({header(0, 1, 0, 1), record(self, SRV, srvData(1)), a}), false, "", "", 0, "", ""},
        {"a broken question hides everything", cat({header(1, 1), Bytes{0xC0, 12}, u16(12), u16(1), a}), false, "", "",
         0, "", ""},
        {"unknown record types are skipped", cat({header(0, 2), record(name("h."), 47, Bytes(30, 0xAB)), a}), true,
         "10.0.0.5", "", 0, "", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the opposite of the expected value, so a stale value cannot pass the check.
        bool complete = !c.complete;
        const MdnsAnswerRecord r = parse(c.datagram, &complete);
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(r.ipv4, c.ipv4);
        EXPECT_EQ(r.ipv6, c.ipv6);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.txt, c.txt);
        EXPECT_EQ(r.ptrName, c.ptrName);
    }
}

// Every prefix of a good answer: nothing is read past the cut, what was
// filled is exactly what the full answer says, and the rest stays empty.
TEST(MdnsParse, EveryTruncationKeepsWhatFittedOnly) {
    const Bytes full = serviceAnswer("Hub", "_kxusb._tcp", "10.0.0.5", 7575, "KXS-1");
    bool complete = false;
    const MdnsAnswerRecord whole = parse(full, &complete);
    ASSERT_TRUE(complete);
    ASSERT_EQ(whole.ipv4, "10.0.0.5");
    // n runs from 0, an empty datagram, to one byte short of the full answer, and every prefix
    // must be reported incomplete.
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so the sanitizers see any read past it.
        const Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        // The same `complete` is reused; parse() overwrites it on every call.
        const MdnsAnswerRecord r = parse(cut, &complete);
        EXPECT_FALSE(complete);
        // A field may be empty or equal to the whole answer's value, never a partial value taken
        // from a cut record.
        EXPECT_TRUE(r.ipv4.empty() || r.ipv4 == whole.ipv4);
        EXPECT_TRUE(r.ptrName.empty() || r.ptrName == whole.ptrName);
        EXPECT_TRUE(r.txt.empty() || r.txt == whole.txt);
        EXPECT_TRUE(r.port == 0 || r.port == whole.port);
        // Nothing in this answer fills IPv6, so it must stay empty at every cut.
        EXPECT_TRUE(r.ipv6.empty());
        // The address comes last: any cut loses it, so no cut reports.
        EXPECT_FALSE(decideMdnsReport(r, plainQuestion, false).has_value());
    }
}

// ---------------------------------------------------------------------------
// The query

TEST(MdnsQuery, ExactBytes) {
    // Twelve header bytes: identifier and flags zero, one question, no records in the other
    // sections.
    const Bytes head = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // The wire form of the name: each label preceded by its length, ended by a zero byte.
    const Bytes plainName = {6, '_', 'k', 'x', 'u', 's', 'b', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0};
    // The last four bytes are the type, 12 for PTR, and the class, 1; with true the top bit of the
    // class is set, the mDNS request for a unicast reply, and with false it stays clear.
    EXPECT_EQ(buildMdnsQuery("_kxusb._tcp", true), cat({head, plainName, Bytes{0, 12, 0x80, 0x01}}));
    EXPECT_EQ(buildMdnsQuery("_kxusb._tcp", false), cat({head, plainName, Bytes{0, 12, 0x00, 0x01}}));
    // The TLS type's first label, _ssl_kxusb, is 10 bytes long.
    EXPECT_EQ(buildMdnsQuery("_ssl_kxusb._tcp", true),
              cat({head, Bytes{10, '_', 's', 's', 'l', '_', 'k', 'x', 'u', 's', 'b'}, labels("_tcp.local."), Bytes{0},
                   Bytes{0, 12, 0x80, 0x01}}));
}

TEST(MdnsQuery, QuestionNameKeepsAtMost31BytesOfTheType) {
    EXPECT_EQ(mdnsQuestionName("_kxusb._tcp"), "_kxusb._tcp.local.");
    const std::string longType = "_" + std::string(40, 'q') + "._tcp";
    EXPECT_EQ(mdnsQuestionName(longType), longType.substr(0, 31) + ".local.");
    // The query for it is still a well-formed message asking for that name.
    const Bytes query = buildMdnsQuery(longType, true);
    // The cut type becomes one 31-byte label before local, within the 63-byte label limit.
    EXPECT_EQ(query, cat({header(1, 0, 0, 0, 0), name(longType.substr(0, 31) + ".local."), Bytes{0, 12, 0x80, 1}}));
}

}  // namespace
