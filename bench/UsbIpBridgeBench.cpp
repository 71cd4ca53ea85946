// What the USB/IP bridge adds to one request. A peer playing the kernel
// writes a bulk-in CMD_SUBMIT on a socket pair and waits for its RET_SUBMIT;
// the driver's receive thread turns it into a server message, an in-process
// server stand-in answers at once through the driver's queue, and the
// transmit thread writes the reply. The baseline is the same exchange with a
// thread that answers the command itself: the socket hops and one thread
// hand-over that no bridge can avoid.
//
// Counters: p50_us and p99_us per round trip; allocs_per_request counts every
// malloc (and so every operator new) of the process during the timed loop,
// in all threads, per request. The steady path should allocate the request
// message and the stand-in server's answer message, and nothing else: 2.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/LinuxClientDriver.h"
#include "support/DriverHostStub.h"
#include "wire/UsbIp.h"

namespace {
std::atomic<uint64_t> mallocCount{0};
}

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}

namespace {

constexpr uint16_t conn = 1;
constexpr uint32_t remote = 9;
constexpr uint32_t transfer = 64;

void putBe(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Answers every bulk request at once with `transfer` bytes.
class ImmediateServer : public kxtest::DriverHostStub {
public:
    ClientDriver* driver = nullptr;
    bool sendToServer(uint16_t connectionId, MessageBuffer message) override {
        MessageBuffer answer = allocMessage(MSG_BULK_INT_TRANSFER_ACK, 4 + transfer, msgAddress(message.get()));
        std::memcpy(answer.get() + wire::requestIdOffset, message.get() + wire::requestIdOffset, 4);
        wire::putLe32(answer.get() + 33, transfer);
        driver->pushServerMessage(std::move(answer), connectionId);
        return true;
    }
};

std::vector<uint8_t> bindAnswer() {
    std::vector<uint8_t> m(65591 + 8, 0);
    m[0] = MSG_BIND_ACK;
    wire::putLe32(&m[25], remote);
    wire::putLe32(&m[29], uint32_t(m.size() - 33));
    wire::putLe32(&m[33], 1);
    m[37] = 2;
    const uint8_t config[] = {9, 2, 32, 0, 1,    1, 0, 0x80, 50, 9, 4, 0,    0, 2, 0xff, 0,
                              0, 0, 7,  5, 0x01, 2, 0, 2,    0,  7, 5, 0x81, 2, 0, 2,    0};
    std::memcpy(&m[56], config, sizeof config);
    return m;
}

bool readAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

void command(uint8_t (&cmd)[48], uint32_t seqnum, uint32_t devid) {
    std::memset(cmd, 0, sizeof cmd);
    putBe(cmd + 0, usbip::CMD_SUBMIT);
    putBe(cmd + 4, seqnum);
    putBe(cmd + 8, devid);
    putBe(cmd + 12, usbip::directionIn);
    putBe(cmd + 16, 1);
    putBe(cmd + 24, transfer);
}

void report(benchmark::State& state, std::vector<double>& micros, uint64_t allocations) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["allocs_per_request"] = double(allocations) / double(micros.size());
}

void BM_BridgeRoundTrip(benchmark::State& state) {
    ImmediateServer server;
    LinuxClientDriver driver(server, nullptr);
    server.driver = &driver;
    if (!driver.start()) return state.SkipWithError("driver did not start");
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    const uint8_t devid = driver.compressAddress(remote, conn);
    const std::vector<uint8_t> bind = bindAnswer();
    driver.adoptDevice(bind.data(), conn, ends[1], devid, 0, false);
    const int kernel = ends[0];

    uint8_t cmd[48];
    uint8_t reply[48 + transfer];
    uint32_t seqnum = 0;
    // Warm up: buffers, ring and pending slots reach their steady sizes.
    for (int i = 0; i < 1000; ++i) {
        command(cmd, ++seqnum, devid);
        ::send(kernel, cmd, sizeof cmd, MSG_NOSIGNAL);
        readAll(kernel, reply, sizeof reply);
    }
    std::vector<double> micros;
    micros.reserve(1 << 20);
    const uint64_t before = mallocCount.load();
    for (auto _ : state) {
        command(cmd, ++seqnum, devid);
        const auto start = std::chrono::steady_clock::now();
        ::send(kernel, cmd, sizeof cmd, MSG_NOSIGNAL);
        if (!readAll(kernel, reply, sizeof reply)) return state.SkipWithError("no reply");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    const uint64_t allocations = mallocCount.load() - before;
    driver.stop();
    ::close(kernel);
    report(state, micros, allocations);
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime();

void BM_SocketPairEchoBaseline(benchmark::State& state) {
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    std::thread echo([fd = ends[1]] {
        uint8_t in[48];
        uint8_t out[48 + transfer] = {};
        while (readAll(fd, in, sizeof in)) {
            std::memcpy(out, in, 8);
            if (::send(fd, out, sizeof out, MSG_NOSIGNAL) <= 0) break;
        }
    });
    uint8_t cmd[48];
    uint8_t reply[48 + transfer];
    uint32_t seqnum = 0;
    std::vector<double> micros;
    micros.reserve(1 << 20);
    const uint64_t before = mallocCount.load();
    for (auto _ : state) {
        command(cmd, ++seqnum, 4);
        const auto start = std::chrono::steady_clock::now();
        ::send(ends[0], cmd, sizeof cmd, MSG_NOSIGNAL);
        if (!readAll(ends[0], reply, sizeof reply)) break;
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    const uint64_t allocations = mallocCount.load() - before;
    ::shutdown(ends[0], SHUT_RDWR);
    echo.join();
    ::close(ends[0]);
    ::close(ends[1]);
    report(state, micros, allocations);
}
BENCHMARK(BM_SocketPairEchoBaseline)->UseRealTime();

}  // namespace
