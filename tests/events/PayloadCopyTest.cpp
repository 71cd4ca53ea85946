/*
 * Tests that payloads posted in a wxThreadEvent keep their values after the poster's object is
 * gone, and that copies behave as values. The opaque-body classes and the gadget records share one
 * read-only body between copies, and that body may point into a received message. Handed-over
 * framings and descriptors are owned by whoever takes them, or else by the event until it dies.
 * Reply handles share the right to answer. bus::extract is checked to accept only the posted class
 * and to report any other through the assert handler that AssertCapture collects.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/event.h>

#include "events/AppPayloads.h"
#include "events/CommandPayloads.h"
#include "events/DiscoveryPayloads.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "events/Reply.h"
#include "link/TcpStream.h"
#include "os/Fd.h"
#include "support/AssertCapture.h"

namespace {

using kxtest::AssertCapture;

// Bytes run seed, seed+7, seed+14 and so on, wrapping modulo 256, so a truncated or misplaced copy
// no longer compares equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::vector<uint8_t> bytesOf(const uint8_t* p, size_t n) {
    // A zero length gives an empty vector without touching p, which may be null for an empty
    // payload.
    return n ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}

// Posts the way a poster does: the local object dies right after the copy
// into the event.
template <class P>
std::unique_ptr<wxThreadEvent> eventCarrying(int id, const P& payload) {
    // SetPayload copies the payload into the event, so the caller may change or destroy its own
    // object afterwards.
    std::unique_ptr<wxThreadEvent> ev(new wxThreadEvent(wxEVT_THREAD, id));
    ev->SetPayload(payload);
    return ev;
}

}  // namespace

// The three classes holding one opaque message body share its contract.
template <class T>
class DataBufferCopy : public ::testing::Test {};
using DataBufferClasses = ::testing::Types<EncryptedRequest, RemoteExecResponse, StartServerAdminPayload>;
// Each typed test below runs once per listed class, with TypeParam naming that class.
TYPED_TEST_SUITE(DataBufferCopy, DataBufferClasses);

TYPED_TEST(DataBufferCopy, CopiesKeepTheirBytesWhateverBecomesOfTheOriginal) {
    const std::vector<uint8_t> body = pattern(37, 1);
    std::unique_ptr<TypeParam> original(new TypeParam);
    original->setData(body.data(), static_cast<uint32_t>(body.size()));

    TypeParam constructed(*original);
    TypeParam assigned;
    const std::vector<uint8_t> stale = pattern(5, 9);
    assigned.setData(stale.data(), static_cast<uint32_t>(stale.size()));
    // assigned first held a different 5-byte body, so the assignment must replace it.
    assigned = *original;

    // Copies share one body (a post copies the payload), never a writable one.
    EXPECT_EQ(constructed.data(), original->data());
    // setData copied the caller's bytes into a body of its own, so the stored pointer differs from
    // the source vector's.
    EXPECT_NE(original->data(), body.data());
    // Setting the original anew leaves its copies as they were; so does its end.
    original->setData(stale.data(), static_cast<uint32_t>(stale.size()));
    EXPECT_EQ(bytesOf(original->data(), original->length()), stale);
    original.reset();

    for (const TypeParam* copy : {&constructed, &assigned}) {
        ASSERT_EQ(copy->length(), body.size());
        EXPECT_EQ(bytesOf(copy->data(), copy->length()), body);
    }
}

TYPED_TEST(DataBufferCopy, EmptyBodyCopiesAsEmpty) {
    TypeParam empty;
    EXPECT_EQ(empty.length(), 0u);

    const std::vector<uint8_t> body = pattern(8, 3);
    TypeParam emptied;
    emptied.setData(body.data(), static_cast<uint32_t>(body.size()));
    // setData(nullptr, 0) clears a body that held 8 bytes. Copying the cleared object and
    // destroying that copy keep both lengths at 0.
    emptied.setData(nullptr, 0);
    EXPECT_EQ(emptied.length(), 0u);

    std::unique_ptr<TypeParam> copy(new TypeParam(emptied));
    EXPECT_EQ(copy->length(), 0u);
    copy.reset();
    EXPECT_EQ(emptied.length(), 0u);
}

TEST(PayloadCopy, ASharedBodyStaysInItsMessageThroughThePost) {
    // A received message: 32 header bytes, then the body an event carries.
    const std::vector<uint8_t> body = pattern(4 * AvailableGadgetsPayload::recordSize, 2);
    // The malloc block has 32 leading bytes and the body after them; the shared_ptr deleter below
    // frees it.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(32 + body.size()));
    ASSERT_NE(block, nullptr);
    std::copy(body.begin(), body.end(), block + 32);
    std::weak_ptr<const uint8_t> watch;
    std::unique_ptr<wxThreadEvent> answer, gadgets;
    {
        // The deleter calls free because the block came from malloc, and watch reports when the
        // last owner lets it go.
        const std::shared_ptr<const uint8_t> message(block,
                                                     [](const uint8_t* p) { std::free(const_cast<uint8_t*>(p)); });
        watch = message;
        RemoteExecResponse response;
        // Both payloads point 32 bytes into the block and hold a reference to the whole message.
        // Once this scope ends, the two events are its only owners.
        response.shareData(message, message.get() + 32, static_cast<uint32_t>(body.size()));
        answer = eventCarrying(EVT_REMOTE_EXEC_RESPONSE, response);
        AvailableGadgetsPayload records;
        records.shareRecords(message, message.get() + 32, 4);
        gadgets = eventCarrying(EVT_AVAILABLE_GADGETS, records);
    }
    // The events hold the message itself: no copy was made, and it lives
    // exactly as long as they do.
    {
        const auto carried = answer->GetPayload<RemoteExecResponse>();
        // The carried pointer is the address inside the block itself.
        EXPECT_EQ(carried.data(), block + 32);
        EXPECT_EQ(bytesOf(carried.data(), carried.length()), body);
        EXPECT_EQ(gadgets->GetPayload<AvailableGadgetsPayload>().count(), 4u);
    }
    answer.reset();
    // The gadget event still holds the message after the answer event is gone; only dropping both
    // frees the block.
    EXPECT_FALSE(watch.expired());
    gadgets.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(PayloadCopy, ByteBufferClassesCopyTheirOtherFields) {
    const std::vector<uint8_t> body = pattern(4, 0);
    EncryptedRequest req;
    req.setData(body.data(), 4);
    // The copies are checked for this side field as well as for the body.
    req.connectionId = 0xFFFF;
    EXPECT_EQ(EncryptedRequest(req).connectionId, 0xFFFFu);

    StartServerAdminPayload admin;
    admin.connectionId = 12;
    admin.serverName = wxString::FromUTF8("hub \xC3\xA9");
    const StartServerAdminPayload adminCopy(admin);
    EXPECT_EQ(adminCopy.connectionId, 12u);
    EXPECT_EQ(adminCopy.serverName, admin.serverName);
}

TEST(PayloadCopy, AvailableGadgetsCopiesCountRecords) {
    // The source holds four records; only the first three are taken.
    const std::vector<uint8_t> source = pattern(4 * AvailableGadgetsPayload::recordSize, 5);
    // Only 3 * recordSize bytes are expected, because setRecords(source.data(), 3) leaves out the
    // fourth record in source.
    const std::vector<uint8_t> firstThree(source.begin(), source.begin() + 3 * AvailableGadgetsPayload::recordSize);

    std::unique_ptr<AvailableGadgetsPayload> original(new AvailableGadgetsPayload);
    original->connectionId = 2;
    original->address = 0x10203;
    original->setRecords(source.data(), 3);
    ASSERT_EQ(original->count(), 3u);

    AvailableGadgetsPayload copy(*original);
    AvailableGadgetsPayload assigned;
    // assigned starts with one record, so the assignment must replace the count and the records
    // together.
    assigned.setRecords(source.data(), 1);
    assigned = *original;
    original.reset();

    for (const AvailableGadgetsPayload* p : {&copy, &assigned}) {
        EXPECT_EQ(p->connectionId, 2u);
        EXPECT_EQ(p->address, 0x10203u);
        ASSERT_EQ(p->count(), 3u);
        EXPECT_EQ(bytesOf(p->records(), size_t{3} * AvailableGadgetsPayload::recordSize), firstThree);
    }
    EXPECT_EQ(copy.records(), assigned.records());  // shared, not copied again

    AvailableGadgetsPayload none;
    // An empty record list copies as count 0.
    none.setRecords(nullptr, 0);
    EXPECT_EQ(AvailableGadgetsPayload(none).count(), 0u);
}

TEST(PayloadCopy, SmallPayloadWithLargestValuesSurvivesTheEvent) {
    std::unique_ptr<wxThreadEvent> ev;
    {
        QualifiedAddressPayload posted;
        // Both fields are at their largest values, so any narrowing on the way through the event
        // would show.
        posted.address = UINT32_MAX;
        posted.connectionId = UINT16_MAX;
        ev = eventCarrying(EVT_USE_DEVICE, posted);
        posted.address = 1;  // changing the poster's object after posting changes nothing
    }
    QualifiedAddressPayload got;
    ASSERT_TRUE(bus::extract(*ev, got, "test"));
    EXPECT_EQ(got.address, UINT32_MAX);
    EXPECT_EQ(got.connectionId, UINT16_MAX);
}

TEST(PayloadCopy, BufferAndRecordPayloadsSurviveTheEvent) {
    const std::vector<uint8_t> body = pattern(100, 11);
    std::unique_ptr<wxThreadEvent> ev;
    {
        EncryptedRequest posted;
        posted.setData(body.data(), static_cast<uint32_t>(body.size()));
        posted.connectionId = 7;
        ev = eventCarrying(EVT_SEND_ENCRYPTED_REQUEST, posted);
    }
    // A copy of the event (as the framework makes when it clones) carries its own payload.
    std::unique_ptr<wxEvent> clone(ev->Clone());
    // The original event is destroyed before reading, so extract works on the clone alone.
    ev.reset();

    EncryptedRequest got;
    // Clone returns a wxEvent, which is cast back to the wxThreadEvent it was made from so extract
    // can read it.
    ASSERT_TRUE(bus::extract(static_cast<const wxThreadEvent&>(*clone), got, "test"));
    EXPECT_EQ(got.connectionId, 7u);
    ASSERT_EQ(got.length(), body.size());
    EXPECT_EQ(bytesOf(got.data(), got.length()), body);
}

TEST(PayloadCopy, RecordsWithTextsAndArraysSurviveTheEvent) {
    std::unique_ptr<wxThreadEvent> connEv;
    std::unique_ptr<wxThreadEvent> devEv;
    {
        ConnectionEvent conn;
        conn.serverName = wxString::FromUTF8("Hub \xE6\x97\xA5");
        // The two flags are combined with |, and the read-back state is compared with 3.
        conn.state = CONNECTION_STATE_CONNECTED | CONNECTION_STATE_LOGGED_IN;
        // 2 to the 40th does not fit in 32 bits, so a narrowed copy would read back as 0.
        conn.connectedTime = INT64_C(1) << 40;
        // Only the last uuid byte and the first container-id byte are set, so an array copy that
        // stopped short would lose them.
        conn.uuid[15] = 0xAB;
        conn.tetherlyPin = {1, 2, 3, 4};
        connEv = eventCarrying(EVT_CONNECTION_STATE, conn);

        DeviceEvent dev;
        dev.vendor = "Acme";
        dev.address = 0x80000001;
        dev.boundConnectionIp = {192, 168, 0, 1};
        dev.parentHubContainerId[0] = 0x5A;
        dev.boundTime = "2024-01-01 00:00:00";
        devEv = eventCarrying(EVT_DEVICE_EVENT, dev);
    }

    ConnectionEvent conn;
    ASSERT_TRUE(bus::extract(*connEv, conn, "test"));
    EXPECT_EQ(conn.serverName, wxString::FromUTF8("Hub \xE6\x97\xA5"));
    EXPECT_EQ(conn.state, 3);
    EXPECT_EQ(conn.connectedTime, INT64_C(1) << 40);
    EXPECT_EQ(conn.uuid[15], 0xAB);
    EXPECT_EQ(conn.tetherlyPin, (std::array<uint8_t, 4>{1, 2, 3, 4}));

    DeviceEvent dev;
    ASSERT_TRUE(bus::extract(*devEv, dev, "test"));
    EXPECT_EQ(dev.vendor, "Acme");
    EXPECT_EQ(dev.address, 0x80000001u);
    EXPECT_EQ(dev.boundConnectionIp, (std::array<uint8_t, 4>{192, 168, 0, 1}));
    EXPECT_EQ(dev.parentHubContainerId[0], 0x5A);
    EXPECT_EQ(dev.boundTime, "2024-01-01 00:00:00");
}

TEST(PayloadCopy, EmptyTextStaysEmptyThroughTheEvent) {
    std::unique_ptr<wxThreadEvent> ev = eventCarrying(EVT_STOP_USING_ALL, StringPayload());
    StringPayload got;
    // got starts non-empty, so the test sees extract overwrite it with the empty text rather than
    // skip it.
    got.string = "stale";
    ASSERT_TRUE(bus::extract(*ev, got, "test"));
    EXPECT_TRUE(got.string.empty());
}

TEST(PayloadCopy, LogRecordInformationIsCopiedWhole) {
    std::unique_ptr<wxThreadEvent> ev;
    {
        LogItemEvent item;
        item.level = 3;
        item.msg = "disk full";
        item.info = wxLogRecordInfo("file.cpp", 42, "func", "comp");
        item.info.timestampMS = 1234567;
        // One numeric value and one text value are stored under names, and both must be found by
        // name in the copy.
        item.info.StoreValue("wx.sys_error", 28);
        item.info.StoreValue("key", wxString("value"));
        ev = eventCarrying(EVT_LOG_ITEM, item);
    }
    LogItemEvent got;
    ASSERT_TRUE(bus::extract(*ev, got, "test"));
    // The event is destroyed before any field is checked, so every value read below must be held
    // by got itself.
    ev.reset();
    EXPECT_EQ(got.level, 3u);
    EXPECT_EQ(got.msg, "disk full");
    EXPECT_STREQ(got.info.filename, "file.cpp");
    EXPECT_EQ(got.info.line, 42);
    EXPECT_EQ(got.info.timestampMS, 1234567);
    wxUIntPtr code = 0;
    ASSERT_TRUE(got.info.GetNumValue("wx.sys_error", &code));
    EXPECT_EQ(code, 28u);
    wxString text;
    ASSERT_TRUE(got.info.GetStrValue("key", &text));
    EXPECT_EQ(text, "value");
}

// The right to answer travels with the copies: answering through the
// receiver's copy reaches the waiter, and only the last copy to go abandons a
// request nobody answered.
TEST(PayloadCopy, ReplyRightIsSharedByTheCopies) {
    // The test keeps its own reference to the reply, so the outcome can be read after every
    // payload copy is gone.
    const auto answered = std::make_shared<Reply<wxString>>();
    {
        GetPasswordPayload request;
        request.prompt = "Password:";
        request.reply = ReplyTo<wxString>(answered);
        std::unique_ptr<wxThreadEvent> ev = eventCarrying(EVT_GET_PASSWORD, request);
        // After the poster's payload and then the event are cleared, got is the only holder of the
        // right to answer. The reply therefore stays pending until got answers.
        request = GetPasswordPayload();
        GetPasswordPayload got;
        ASSERT_TRUE(bus::extract(*ev, got, "test"));
        EXPECT_EQ(got.prompt, "Password:");
        ev.reset();
        EXPECT_EQ(answered->waitUntil(std::chrono::steady_clock::now()), Reply<wxString>::Outcome::Pending);
        EXPECT_TRUE(got.reply.answer("secret"));
    }
    // got is destroyed at the end of the scope only after it answered, so the outcome stays
    // Answered.
    EXPECT_EQ(answered->wait(), Reply<wxString>::Outcome::Answered);
    answered->consume([](const wxString& given) { EXPECT_EQ(given, "secret"); });

    const auto dropped = std::make_shared<Reply<wxString>>();
    {
        GetPasswordPayload request;
        request.reply = ReplyTo<wxString>(dropped);
        std::unique_ptr<wxThreadEvent> ev = eventCarrying(EVT_GET_PASSWORD, request);
        // copy keeps the right alive once the poster's payload and the event are gone. The request
        // is abandoned only when copy itself is destroyed at the end of the scope.
        const GetPasswordPayload copy(request);
        request = GetPasswordPayload();
        ev.reset();
        EXPECT_EQ(dropped->waitUntil(std::chrono::steady_clock::now()), Reply<wxString>::Outcome::Pending);
    }
    EXPECT_EQ(dropped->wait(), Reply<wxString>::Outcome::Abandoned);
}

namespace {
struct CountedStream : TcpStream {
    // The stream gets descriptor -1 rather than an open socket. Its destructor only counts, so a
    // test can tell when the framing's stream is destroyed.
    explicit CountedStream(int& deleted) : TcpStream(-1, "host", 1), deleted(deleted) {}
    ~CountedStream() override { ++deleted; }
    int& deleted;
};

std::unique_ptr<Framing> countedFraming(int& deleted) {
    // The framing receives the counted stream through the unique_ptr, and deleted counts each
    // destruction of that stream.
    return std::make_unique<Framing>(nullptr, std::make_unique<CountedStream>(deleted), "host", 1, false);
}
}  // namespace

TEST(PayloadCopy, OfferedFramingGoesToItsTakerOrDiesWithTheEvent) {
    int deleted = 0;
    {
        // Taken by the receiver: the event's copies no longer own it.
        LookupStateChangePayload offer;
        offer.framing = Handover::of<Framing>(countedFraming(deleted));
        offer.lookupName = "Manual";
        std::unique_ptr<wxThreadEvent> ev = eventCarrying(EVT_LOOKUP_STATE_CHANGE, offer);
        offer = LookupStateChangePayload();
        LookupStateChangePayload received;
        ASSERT_TRUE(bus::extract(*ev, received, "handleLookupStateChange"));
        EXPECT_EQ(received.lookupName, "Manual");
        EXPECT_EQ(received.framing.take<ByteStream>(), nullptr);  // asked as another type: left in place
        std::unique_ptr<Framing> taken = received.framing.take<Framing>();
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(received.framing.take<Framing>(), nullptr);  // once
        // With the framing taken, destroying the event frees nothing; deleted rises only when
        // taken is reset.
        ev.reset();
        EXPECT_EQ(deleted, 0);
        taken.reset();
        EXPECT_EQ(deleted, 1);
    }
    {
        // Nobody handled the event: the framing is freed with it, once.
        LookupStateChangePayload offer;
        offer.framing = Handover::of<Framing>(countedFraming(deleted));
        // Left untaken, the framing lives on in the event after the poster's payload is cleared,
        // and it is freed only when the event goes.
        std::unique_ptr<wxThreadEvent> ev = eventCarrying(EVT_LOOKUP_STATE_CHANGE, offer);
        offer = LookupStateChangePayload();
        EXPECT_EQ(deleted, 1);
        ev.reset();
        EXPECT_EQ(deleted, 2);
    }
}

TEST(PayloadCopy, HandedOverSocketGoesToItsTakerOrIsClosedWithTheEvent) {
    // fcntl with F_GETFD returns -1 for a closed descriptor, so this tells whether the read end is
    // still open.
    auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    for (const bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "taken" : "dropped");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // other holds the write end for the round; only the read end ends[0] is handed over.
        os::Fd other(ends[1]);
        {
            TetherlyRendezvousConnectionAvailablePayload ready;
            ready.socket = Handover::of(std::make_unique<os::Fd>(ends[0]));
            std::unique_ptr<wxThreadEvent> ev = eventCarrying(EVT_TETHERLY_CONNECTION_AVAILABLE, ready);
            ready = TetherlyRendezvousConnectionAvailablePayload();
            std::unique_ptr<os::Fd> socket;
            if (taken) {
                TetherlyRendezvousConnectionAvailablePayload received;
                ASSERT_TRUE(bus::extract(*ev, received, "handlePeerReady"));
                socket = received.socket.take<os::Fd>();
                ASSERT_NE(socket, nullptr);
                EXPECT_EQ(socket->get(), ends[0]);
            }
            // The read end is open either way before the event goes. Afterwards it stays open only
            // if taken, and leaving the scope closes it in both rounds.
            EXPECT_TRUE(isOpen(ends[0]));
            ev.reset();
            EXPECT_EQ(isOpen(ends[0]), taken);
        }
        EXPECT_FALSE(isOpen(ends[0]));
    }
}

TEST(PayloadCopy, ExtractOfAnotherClassIsReportedAndRefused) {
    AssertCapture capture;
    QualifiedAddressPayload posted;
    posted.address = 5;
    std::unique_ptr<wxThreadEvent> ev = eventCarrying(EVT_BIND_ACK, posted);

    BindAckEvent out;
    // out holds a non-default result, so the test can see that a refused extract leaves it as it
    // was.
    out.result = BindResult::alreadyInUse;
    EXPECT_FALSE(bus::extract(*ev, out, "onBindAck"));
    EXPECT_EQ(out.result, BindResult::alreadyInUse);
    // Each refused extract adds exactly one report, and this one names BindAckEvent, the class
    // that was asked for.
    ASSERT_EQ(AssertCapture::messages().size(), 1u);
    EXPECT_NE(AssertCapture::messages()[0].Find("BindAckEvent"), wxNOT_FOUND);
    EXPECT_NE(AssertCapture::messages()[0].Find("45"), wxNOT_FOUND);

    // The classes are distinct value types even when one derives from the same base.
    AddressConnIdStringPayload sibling;
    // A class that shares a base with the posted one is refused as well and adds a second report.
    EXPECT_FALSE(bus::extract(*ev, sibling, "onSibling"));

    // An event that carries no payload at all gives the third report.
    wxThreadEvent bare(wxEVT_THREAD, EVT_BIND_ACK);
    EXPECT_FALSE(bus::extract(bare, out, "onBindAck"));
    EXPECT_EQ(AssertCapture::messages().size(), 3u);
}
