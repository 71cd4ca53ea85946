// What the framing costs on top of the work it cannot avoid. A message goes
// through Framing::sendMsg into an in-memory stream and comes back through
// Framing::readMsg; the message read is the next one sent, so nothing but
// the framing allocates or copies.
//
// The in-memory stream copies twice, as a socket would: in when sent, out
// into the reader's buffer. The baselines measure exactly that work without
// the framing:
//   BM_Memcpy      one memcpy of the message
//   BM_PipeCopy    the stream's two copies (in, and out to the reader)
//   BM_BareLz4     LZ4 compress + one memcpy of the block + decompress, the
//                  same calls and capacities the framing uses
// Compare BM_FrameLz4 with BM_BareLz4 and BM_FrameRaw with BM_Memcpy and
// BM_PipeCopy at the same size.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Settings.h"
#include "link/Framing.h"
#include "support/LimitApp.h"
#include "wire/Message.h"

namespace {

using kxtest::LimitApp;

// A byte stream in memory: sends append to one preallocated buffer, reads
// take from its front; it rewinds when it is drained.
class MemoryStream : public ByteStream {
public:
    explicit MemoryStream(size_t capacity) : buffer(new uint8_t[capacity]), capacity(capacity) {
        std::memset(buffer.get(), 0, capacity);  // touch the pages once, outside the timing
    }

    wxString typeName() const override { return "MemoryStream"; }
    bool needsConnect() const override { return false; }
    wxString connect() override { return wxString(); }
    StreamResult read(uint8_t* out, size_t length) override {
        const size_t n = std::min(length, written - readAt);
        if (n == 0) return StreamResult::ended();
        std::memcpy(out, buffer.get() + readAt, n);
        readAt += n;
        if (readAt == written) readAt = written = 0;
        return StreamResult::done(n);
    }
    StreamResult write(const uint8_t* data, size_t length, bool) override {
        if (length > capacity - written) return StreamResult::failed(ENOBUFS);
        std::memcpy(buffer.get() + written, data, length);
        written += length;
        return StreamResult::done(length);
    }
    void close() override {}
    void setSendStallLimit(std::chrono::seconds) override {}
    int peerName(sockaddr*, socklen_t*) override { return -1; }

private:
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity;
    size_t written = 0;
    size_t readAt = 0;
};

// A bulk transfer result carrying descriptor-like records: the same layout
// over and over with a running sequence number and varying lengths, which
// LZ4 shrinks well without making it trivial.
std::vector<uint8_t> messageBytes(size_t length) {
    static const uint8_t descriptors[] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x81, 0x07, 0x80, 0x55, 0x00,
                                          0x01, 0x01, 0x02, 0x03, 0x01, 0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80,
                                          0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00, 0x07, 0x05, 0x81,
                                          0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};
    std::vector<uint8_t> m(length);
    uint32_t sequence = 0;
    for (size_t i = 33; i < length;) {
        // Per record: a sequence number, then the descriptors.
        for (int b = 0; b < 4 && i < length; ++b) m[i++] = static_cast<uint8_t>(sequence >> (8 * b));
        const size_t take = sizeof descriptors - (sequence % 5);
        for (size_t k = 0; k < take && i < length; ++k) m[i++] = descriptors[k];
        ++sequence;
    }
    m[0] = MSG_BULK_INT_TRANSFER_ACK;
    wire::putLe32(m.data() + wire::payloadLengthOffset, static_cast<uint32_t>(length - wire::headerSize));
    return m;
}

MessageBuffer toBuffer(const std::vector<uint8_t>& bytes) {
    MessageBuffer m(static_cast<uint8_t*>(std::malloc(bytes.size())));
    std::memcpy(m.get(), bytes.data(), bytes.size());
    return m;
}

// The driver as the framing asks it about each answer: it holds the device
// and has room for the whole frame.
class RoomyDriver final : public DriverQueue {
public:
    void pushServerMessage(MessageBuffer, uint16_t) override {}
    void queueAnswer(MessageBuffer, uint16_t, DriverBacklog::Place) override {}
    bool requestOpen(uint16_t, uint32_t, uint32_t) override { return true; }
    void order(DriverOrder, uint16_t, uint32_t, MessageBuffer) override {}
    uint32_t answerRoom(uint16_t, uint32_t) override { return wire::maxFrameSize; }
};

void frameRoundTrip(benchmark::State& state, Settings* app) {
    const size_t length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> bytes = messageBytes(length);
    RoomyDriver driver;
    const std::atomic<DriverQueue*> driverHandle{&driver};
    Framing t(app, std::make_unique<MemoryStream>(length + 64), "memory", 0, false);
    // Counted as a connection's reader counts each frame.
    const auto budget = std::make_shared<SharedBudget>(size_t{64} << 20);
    t.attach(1, std::chrono::seconds(0), &driverHandle, std::make_shared<SharedBudget::Account>(budget));
    t.loggedIn();
    MessageBuffer m = toBuffer(bytes);
    for (auto _ : state) {
        if (t.sendMsg(m, false) != Framing::SendResult::Sent) {
            state.SkipWithError("send failed");
            break;
        }
        m = t.readMsg();
        if (!m) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(m.get());
    }
    if (m && std::memcmp(m.get(), bytes.data(), length) != 0) state.SkipWithError("message changed on the way");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_FrameLz4(benchmark::State& state) { frameRoundTrip(state, nullptr); }  // built-in limit 384

void BM_FrameRaw(benchmark::State& state) {
    LimitApp raw(-1);
    frameRoundTrip(state, &raw);
}

void BM_BareLz4(benchmark::State& state) {
    const size_t length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> bytes = messageBytes(length);
    std::vector<char> block(length), stream(length), out(length);
    int packed = 0;
    for (auto _ : state) {
        LZ4_stream_t lz;
        packed = LZ4_compress_fast_extState(&lz, reinterpret_cast<const char*>(bytes.data()), block.data(),
                                            static_cast<int>(length), static_cast<int>(length), 1);
        std::memcpy(stream.data(), block.data(), static_cast<size_t>(packed));
        const int n = LZ4_decompress_safe(stream.data(), out.data(), packed, static_cast<int>(length));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.counters["ratio"] = packed > 0 ? static_cast<double>(length) / packed : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_Memcpy(benchmark::State& state) {
    const size_t length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> bytes = messageBytes(length);
    std::vector<uint8_t> out(length);
    for (auto _ : state) {
        std::memcpy(out.data(), bytes.data(), length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_PipeCopy(benchmark::State& state) {
    const size_t length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> bytes = messageBytes(length);
    std::vector<uint8_t> stream(length), out(length);
    for (auto _ : state) {
        std::memcpy(stream.data(), bytes.data(), length);
        std::memcpy(out.data(), stream.data(), length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

}  // namespace

#define KX_FRAME_SIZES Arg(512)->Arg(16 << 10)->Arg(1 << 20)
BENCHMARK(BM_FrameLz4)->KX_FRAME_SIZES;
BENCHMARK(BM_BareLz4)->KX_FRAME_SIZES;
BENCHMARK(BM_FrameRaw)->KX_FRAME_SIZES;
BENCHMARK(BM_PipeCopy)->KX_FRAME_SIZES;
BENCHMARK(BM_Memcpy)->KX_FRAME_SIZES;
