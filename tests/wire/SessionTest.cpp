// Login, login acknowledgement, server ping reply and debug level against
// bytes written from the protocol's tables.
#include <gtest/gtest.h>

#include <string>

#include "WireBytes.h"
#include "wire/Session.h"

namespace {

using namespace wiretest;

// Decodes the bytes as UTF-8. Every case below passes whole UTF-8 text, so the expected and the
// read strings compare as decoded text rather than as bytes.
wxString utf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

TEST(LoginLayout, EncodesTextsCutAtCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string clientId, hostName;      // given
        // clientBytes and hostBytes are exactly what comes before the zero fill in each field, so
        // the rest of the field stays zero and acts as the terminator.
        std::string clientBytes, hostBytes;  // as sent, before the NUL
    };
    // Each text field spans 64 bytes (33 to 96 and 97 to 160), and at most 63 text bytes are kept
    // so that a zero byte always follows. 62 'x' plus a two-byte character needs 64 bytes, so the
    // character is dropped whole. 61 'y' plus the same character needs 63, so it is kept.
    const Case cases[] = {
        {"short texts", "anna (anna)", "desk-7.example", "anna (anna)", "desk-7.example"},
        {"empty texts", "", "", "", ""},
        {"64 bytes cut to 63", std::string(64, 'c'), std::string(70, 'h'), std::string(63, 'c'), std::string(63, 'h')},
        {"a character across the cut is left out", std::string(62, 'x') + "\xC3\xBC", std::string(61, 'y') + "\xC3\xBC",
         std::string(62, 'x'), std::string(61, 'y') + "\xC3\xBC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected bytes come from Msg at fixed offsets, not from the layout under test. The
        // type is 0, the payload is 132 bytes, and the three version bytes sit at 161.
        const Bytes expected = Msg(0, 132).str(33, c.clientBytes).str(97, c.hostBytes).raw(161, {6, 0, 2});
        const Bytes sent = bytesOf(wire::buildLogin(utf8(c.clientId), utf8(c.hostName), {6, 0, 2}));
        EXPECT_EQ(sent, expected);

        // Reads the expected bytes rather than the sent ones, so the reader is checked against the
        // table on its own, apart from the builder.
        const wire::LoginView login(expected.data(), expected.size());
        ASSERT_TRUE(login);
        EXPECT_EQ(login.clientId(), utf8(c.clientBytes));
        EXPECT_EQ(login.hostName(), utf8(c.hostBytes));
        EXPECT_EQ(login.version().major, 6);
        EXPECT_EQ(login.version().minor, 0);
        EXPECT_EQ(login.version().revision, 2);
    }
    // 132 is the minimum payload. Every shorter buffer, and every header that announces fewer than
    // 132 bytes, must be refused.
    expectTruncationsRefused(Msg(0, 132).str(33, "a").str(97, "b").raw(161, {6, 0, 2}), 132,
                             [](Bytes& m) { return bool(wire::LoginView(m.data(), m.size())); });
}

// Every field of the longest acknowledgement, each with its own value.
Bytes fullLoginAck() {
    // Type 1 with a 724-byte payload, so the message ends at 33 + 724 = 757 and the last field is
    // the byte at 756. The reserved bytes 199..200 hold 0xEE, so a neighbouring field that read
    // them by mistake would show a wrong value.
    return Msg(1, 724)
        .raw(33, {8})
        .str(34, "Lab \xE2\x9C\x93 server")
        .str(162, "SER-0042")
        .raw(199, {0xEE, 0xEE})  // reserved
        .raw(201, run(16, 0xA0))
        .raw(217, {4, 2, 9})
        .raw(220, {1})
        .str(221, "lab.example")
        .str(477, "eth0")
        .raw(733, {1, 0})
        .raw(735, run(16, 0xB0))
        .raw(751, {0x31, 0x32, 0x33, 0x34})
        .raw(755, {2})
        .raw(756, {1});
}

// The acknowledgement as the layout writes it, cut to `payloadLength`.
Bytes writeLoginAck(uint32_t payloadLength) {
    // Every field is put whatever payloadLength is. The first test below compares the result with
    // the cut-down full message, which requires that fields past the allocated payload leave no
    // bytes.
    MessageBuffer m = allocMessage(MSG_LOGIN_ACK, payloadLength);
    wire::MessageWriter w(m);
    namespace ack = wire::loginAck;
    w.put(ack::protocolVersion, 8);
    w.put(ack::serverName, utf8("Lab \xE2\x9C\x93 server"));
    w.put(ack::serverSerial, "SER-0042");
    // The two reserved bytes have no table entry, so they are written by raw offset to match
    // fullLoginAck.
    w.put(wire::Bytes<2>{199}, {0xEE, 0xEE});
    w.put(ack::uuid, array<16>(run(16, 0xA0)));
    w.put(ack::serverMajor, 4);
    w.put(ack::serverMinor, 2);
    w.put(ack::serverRevision, 9);
    w.put(ack::remoteAdmin, 1);
    w.put(ack::hostname, "lab.example");
    w.put(ack::interfaceName, "eth0");
    w.put(ack::tetherlyAvailable, 1);
    w.put(ack::tetherlyEnabled, 0);
    w.put(ack::tetherlyId, array<16>(run(16, 0xB0)));
    w.put(ack::tetherlyPin, {0x31, 0x32, 0x33, 0x34});
    w.put(ack::tetherlyAuthorized, 2);
    w.put(ack::uaspSupported, 1);
    return bytesOf(m);
}

// Block ends, as payload lengths, are offset minus 33: the fixed part ends at 187 (offset 220),
// remoteAdmin at 188, hostname at 444 (477), interfaceName at 700 (733), tetherly at 718 (751),
// the PIN and authorization at 723 (756), and uasp at 724. The cases take each end and the length
// one byte short of the next.
TEST(LoginAckLayout, OptionalBlocksByPayloadLength) {
    struct Case {
        uint32_t payloadLength;
        bool fixed, remoteAdmin, hostname, interfaceName, tetherly, authorization, uasp;
    };
    const Case cases[] = {
        {186, false, false, false, false, false, false, false}, {187, true, false, false, false, false, false, false},
        {188, true, true, false, false, false, false, false},   {443, true, true, false, false, false, false, false},
        {444, true, true, true, false, false, false, false},    {699, true, true, true, false, false, false, false},
        {700, true, true, true, true, false, false, false},     {717, true, true, true, true, false, false, false},
        {718, true, true, true, true, true, false, false},      {722, true, true, true, true, true, false, false},
        {723, true, true, true, true, true, true, false},       {724, true, true, true, true, true, true, true},
    };
    const Bytes full = fullLoginAck();
    // Where a block ends the writer leaves out exactly the blocks after it.
    for (const uint32_t blockEnd : {187u, 188u, 444u, 700u, 718u, 723u, 724u})
        EXPECT_EQ(writeLoginAck(blockEnd), withPayload(full, blockEnd)) << blockEnd;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "payloadLength " << c.payloadLength);
        const Bytes expected = withPayload(full, c.payloadLength);

        const wire::LoginAckView ack(expected.data(), expected.size());
        EXPECT_EQ(ack.payloadLength(), c.payloadLength);
        // protocolVersion at 33 needs only one payload byte, so it is present even at 186, where
        // the fixed part is not.
        ASSERT_TRUE(ack.hasProtocolVersion());
        EXPECT_EQ(ack.protocolVersion(), 8);
        // The view holds only when the fixed part is whole, which needs 187 payload bytes.
        EXPECT_EQ(bool(ack), c.fixed);
        EXPECT_EQ(ack.hasRemoteAdmin(), c.remoteAdmin);
        EXPECT_EQ(ack.hasHostname(), c.hostname);
        EXPECT_EQ(ack.hasInterfaceName(), c.interfaceName);
        EXPECT_EQ(ack.hasTetherly(), c.tetherly);
        EXPECT_EQ(ack.hasTetherlyAuthorization(), c.authorization);
        EXPECT_EQ(ack.hasUaspSupported(), c.uasp);
        // The fixed fields are checked only where the fixed part is whole.
        if (!c.fixed) continue;
        EXPECT_EQ(ack.serverName(), utf8("Lab \xE2\x9C\x93 server"));
        EXPECT_EQ(ack.serverSerial(), "SER-0042");
        EXPECT_EQ(ack.uuid(), array<16>(run(16, 0xA0)));
        EXPECT_EQ(ack.serverMajor(), 4);
        EXPECT_EQ(ack.serverMinor(), 2);
        EXPECT_EQ(ack.serverRevision(), 9);
        // An absent block reads as empty.
        EXPECT_EQ(ack.remoteAdmin(), c.remoteAdmin);
        EXPECT_EQ(ack.hostname(), c.hostname ? "lab.example" : "");
        EXPECT_EQ(ack.interfaceName(), c.interfaceName ? "eth0" : "");
        EXPECT_EQ(ack.tetherlyAvailable(), c.tetherly);
        // tetherlyEnabled is 0 in fullLoginAck, so it reads false whether or not its block is
        // present.
        EXPECT_FALSE(ack.tetherlyEnabled());
        EXPECT_EQ(ack.tetherlyId(), array<16>(c.tetherly ? run(16, 0xB0) : Bytes(16)));
        EXPECT_EQ(ack.tetherlyPin(), array<4>(c.authorization ? Bytes{0x31, 0x32, 0x33, 0x34} : Bytes(4)));
        EXPECT_EQ(ack.tetherlyAuthorized(), c.authorization ? 2 : 0);
        EXPECT_EQ(ack.uaspSupported(), c.uasp);
    }
    // There are two minimums: 187 for the view itself and 1 for the protocol version alone.
    expectTruncationsRefused(full, 187, [](Bytes& m) { return bool(wire::LoginAckView(m.data(), m.size())); });
    expectTruncationsRefused(full, 1,
                             [](Bytes& m) { return wire::LoginAckView(m.data(), m.size()).hasProtocolVersion(); });
}

TEST(LoginAckLayout, FlagBytesAndFullWidthTexts) {
    Bytes m = fullLoginAck();
    m[220] = 2;  // remote administration is the value 1 only
    // These three flags are set to nonzero values other than 1 and are expected to read true,
    // unlike remoteAdmin above.
    m[733] = 0x80;
    m[734] = 0x01;
    m[756] = 0x40;
    std::fill(m.begin() + 34, m.begin() + 162, 'n');  // no NUL: the whole field
    // The serial field runs from 162 to 198, 37 bytes. With no zero byte in it, all 37 bytes are
    // read.
    std::fill(m.begin() + 162, m.begin() + 199, 's');
    const wire::LoginAckView ack(m.data(), m.size());
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack.remoteAdmin());
    EXPECT_TRUE(ack.tetherlyAvailable());
    EXPECT_TRUE(ack.tetherlyEnabled());
    EXPECT_TRUE(ack.uaspSupported());
    // 128 bytes is the whole name field, from 34 to 161.
    EXPECT_EQ(ack.serverName(), wxString(std::string(128, 'n')));
    EXPECT_EQ(ack.serverSerial(), wxString(std::string(37, 's')));
}

TEST(ServerPingReplyLayout, EncodesTheTimeLittleEndian) {
    // 0x64A1B2C3 has four distinct bytes, so a wrong byte order shows. 0xFFFFFFFF checks that the
    // top byte survives.
    for (const uint32_t seconds : {0u, 0x64A1B2C3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seconds);
        // Type 15 with a 4-byte payload, built least significant byte first.
        const Bytes expected =
            Msg(15, 4).raw(33, {static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8),
                                static_cast<uint8_t>(seconds >> 16), static_cast<uint8_t>(seconds >> 24)});
        EXPECT_EQ(bytesOf(wire::buildServerPingReply(seconds)), expected);
        const wire::ServerPingReplyView reply(expected.data(), expected.size());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply.time(), seconds);
    }
    expectTruncationsRefused(Msg(15, 4).raw(33, {1, 2, 3, 4}), 4,
                             [](Bytes& m) { return bool(wire::ServerPingReplyView(m.data(), m.size())); });
}

// Type 46 with a 33-byte payload: the level byte at 33, then a 32-byte text field at 34..65. With
// no terminator, all 32 bytes carry text. 31 'f' plus a two-byte character needs 33 bytes, so the
// character is dropped, while 30 'g' plus one needs 32 and it is kept.
TEST(DebugLevelLayout, TextFillsItsFieldWithoutATerminator) {
    struct Case {
        const char* name;
        uint8_t level;
        std::string text, sent;  // sent: the field's bytes before the zero fill
    };
    const Case cases[] = {
        {"short", 3, "abc", "abc"},
        {"empty", 0, "", ""},
        {"exactly 32 bytes", 1, std::string(32, 'd'), std::string(32, 'd')},
        {"longer than the field", 255, std::string(40, 'e'), std::string(32, 'e')},
        {"a character across the end is left out", 7, std::string(31, 'f') + "\xC3\xBC", std::string(31, 'f')},
        {"a character ending at the end is kept", 7, std::string(30, 'g') + "\xC3\xBC",
         std::string(30, 'g') + "\xC3\xBC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = Msg(46, 33).raw(33, {c.level}).str(34, c.sent);
        EXPECT_EQ(bytesOf(wire::buildSetDebugLevel(c.level, utf8(c.text))), expected);
        const wire::DebugLevelView level(expected.data(), expected.size());
        ASSERT_TRUE(level);
        EXPECT_EQ(level.level(), c.level);
        EXPECT_EQ(level.text(), utf8(c.sent));
    }
    // The minimum payload is 33, the level byte plus the whole text field.
    expectTruncationsRefused(Msg(46, 33).raw(33, {2}).str(34, std::string(32, 'x')), 33,
                             [](Bytes& m) { return bool(wire::DebugLevelView(m.data(), m.size())); });
}

}  // namespace
