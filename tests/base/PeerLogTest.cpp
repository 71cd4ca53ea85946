// A peer's records pass its byte allowance, whichever thread makes them and
// however they are shaped; a connection's are charged to its source too,
// logged in or not, and everything to all peers together; the table of
// sources stays bounded.
#include <gtest/gtest.h>

#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/PeerLog.h"
#include "base/ThreadLog.h"

namespace {

using namespace std::chrono_literals;
using Clock = PeerLog::Clock;

// The count a "... N more" report carries (0 for none).
uint64_t reported(const wxString& report) {
    const int at = report.Find("... ");
    if (at == wxNOT_FOUND) return 0;
    unsigned long long n = 0;
    report.Mid(at + 4).BeforeFirst(' ').ToULongLong(&n);
    return n;
}

TEST(PeerLog, WhatAPeerWritesStaysWithinItsRateWhateverItsRecords) {
    const size_t limit = 256 * 1024;
    const struct {
        const char* what;
        size_t recordBytes;
        std::chrono::microseconds every;  // one record offered so often
        std::chrono::milliseconds during;
    } cases[] = {
        {"small records as fast as can be", 40, 0us, 1000ms},
        {"small records for seconds", 40, 20us, 3000ms},
        {"large records", 16384, 100us, 3000ms},
        {"records just over the rate", 200, 700us, 4000ms},
        {"a short burst", 100, 0us, 50ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Clock::time_point t0 = Clock::now();
        PeerLog peer("Connection 1");
        uint64_t offered = 0, written = 0, counted = 0;
        size_t bytes = 0;
        wxString report;
        Clock::time_point at = t0;
        for (; at - t0 <= c.during && offered < 300000; at += c.every) {
            ++offered;
            if (!peer.admit(c.recordBytes, report, at)) continue;
            ++written;
            bytes += c.recordBytes + PeerLog::recordOverhead;
            if (!report.empty()) bytes += report.length() + PeerLog::recordOverhead;
            counted += reported(report);
        }
        // A later record reports what is left.
        ASSERT_TRUE(peer.admit(c.recordBytes, report, at + 10s));
        counted += reported(report) + 1;
        const double seconds = std::max(1.0, std::chrono::duration<double>(at - t0).count());
        EXPECT_LE(bytes, static_cast<size_t>(limit * seconds)) << written << " of " << offered;
        EXPECT_EQ(written + counted, offered + 1);
        EXPECT_GE(written, 1u);
    }
}

TEST(PeerLog, AConnectionIsChargedToItsSourceLoggedInOrNot) {
    const Clock::time_point t0 = Clock::now();
    peerlog::SourceTable table;
    const std::shared_ptr<PeerLog> source = table.forSource("192.0.2.7");
    std::vector<std::unique_ptr<PeerLog>> reconnects;
    size_t written = 0;
    wxString report;
    // However many connections the source opens, they share one allowance.
    for (int i = 0; i < 100; ++i) {
        reconnects.push_back(std::make_unique<PeerLog>("Connection " + std::to_string(i), source));
        for (int r = 0; r < 100; ++r) written += reconnects.back()->admit(100, report, t0 + 1ms * i) ? 1 : 0;
    }
    EXPECT_LE(written * (100 + PeerLog::recordOverhead), PeerLog::burstBytes + PeerLog::bytesPerSecond / 10);
    // Logged in, a connection still writes within its source's allowance.
    reconnects.back()->loggedIn();
    const Clock::time_point t1 = t0 + 1s;
    int more = 0;
    while (reconnects.front()->admit(100, report, t1) && more < 100000) ++more;
    EXPECT_LE(more * (100 + PeerLog::recordOverhead), PeerLog::burstBytes);
    EXPECT_FALSE(reconnects[1]->admit(100, report, t1));
    EXPECT_FALSE(reconnects.back()->admit(100, report, t1));

    // Peers not logged in at other sources use up what they may write
    // together; a logged-in server of yet another source still writes, one
    // not logged in there does not.
    const Clock::time_point t2 = t1 + 1s;
    for (int i = 0; i < 10000; ++i)
        (void)table.forSource("198.51.100." + std::to_string(i % 200))->admit(100, report, t2);
    const std::shared_ptr<PeerLog> fresh = table.forSource("203.0.113.9");
    PeerLog waiting("Connection 200", fresh), logged("Connection 201", fresh);
    logged.loggedIn();
    EXPECT_FALSE(waiting.admit(100, report, t2));
    EXPECT_TRUE(logged.admit(100, report, t2));
}

// Log bytes charged in the busiest stretch of `window` (each entry: when
// it was charged and its bytes).
size_t busiest(std::vector<std::pair<Clock::time_point, size_t>> charged, Clock::duration window) {
    std::sort(charged.begin(), charged.end());
    size_t most = 0, sum = 0;
    for (size_t begin = 0, end = 0; begin < charged.size(); sum -= charged[begin++].second) {
        for (; end < charged.size() && charged[end].first - charged[begin].first <= window; ++end)
            sum += charged[end].second;
        most = std::max(most, sum);
    }
    return most;
}

TEST(PeerLog, ASourceWritesWithinItsBoundWhateverItsLoginsAndAllPeersWithinTheirs) {
    const size_t perSource = 256 * 1024, allPeers = 1024 * 1024;
    const struct {
        const char* what;
        int sources;
        int serversEach;      // logged in at once at each source
        int recordsPerLogin;  // then it reconnects and logs in again (0: never)
    } cases[] = {
        {"27 logged-in servers at one address", 1, 27, 0},
        {"one server logging in again and again", 1, 1, 20},
        {"three addresses with 22 logged-in servers each", 3, 22, 0},
        {"three addresses whose servers log in again and again", 3, 8, 5},
        {"eight addresses with four logged-in servers each", 8, 4, 0},
    };
    const size_t recordBytes = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peerlog::SourceTable table;
        struct Server {
            std::shared_ptr<PeerLog> source;
            std::unique_ptr<PeerLog> log;
            int written = 0;
            int logins = 0;
        };
        std::vector<Server> servers;
        std::vector<std::vector<std::pair<Clock::time_point, size_t>>> bySource(c.sources);
        std::vector<std::pair<Clock::time_point, size_t>> all;
        const auto login = [](Server& s, int n) {
            s.log = std::make_unique<PeerLog>("Connection " + std::to_string(n), s.source);
            s.log->loggedIn();
            ++s.logins;
        };
        for (int i = 0; i < c.sources * c.serversEach; ++i) {
            servers.push_back({table.forSource("192.0.2." + std::to_string(1 + i % c.sources)), nullptr});
            login(servers.back(), i);
        }
        // Servers take turns, one record every 40 us, for two seconds.
        const Clock::time_point t0 = Clock::now();
        wxString report;
        int offered = 0;
        for (Clock::time_point at = t0; at - t0 < 2s; at += 40us, ++offered) {
            const size_t i = static_cast<size_t>(offered) % servers.size();
            Server& s = servers[i];
            if (!s.log->admit(recordBytes, report, at)) continue;
            const size_t bytes = recordBytes + PeerLog::recordOverhead +
                                 (report.empty() ? 0 : report.length() + PeerLog::recordOverhead);
            bySource[i % static_cast<size_t>(c.sources)].emplace_back(at, bytes);
            all.emplace_back(at, bytes);
            if (c.recordsPerLogin && ++s.written % c.recordsPerLogin == 0) login(s, offered);
        }
        for (int k = 0; k < c.sources; ++k) {
            SCOPED_TRACE("source " + std::to_string(k));
            EXPECT_FALSE(bySource[k].empty());
            EXPECT_LE(busiest(bySource[k], 1s), perSource);
        }
        EXPECT_LE(busiest(all, 1s), allPeers);
        if (c.recordsPerLogin) {
            EXPECT_GT(servers[0].logins, 10);
        }
    }
}

TEST(PeerLog, SourcesAreKeyedAsPlacesCountThem) {
    const struct {
        const char* host;
        const char* key;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"Server.Example", "server.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(peerlog::sourceKey(c.host), c.key) << c.host;
}

TEST(PeerLog, ACrowdOfSourcesIsBoundedAsOneAndTheTableStaysBounded) {
    const Clock::time_point t0 = Clock::now();
    size_t written = 0;
    wxString report;
    std::vector<std::shared_ptr<PeerLog>> held;
    for (size_t i = 0; i < peerlog::maxSources + 200; ++i) {
        const wxString key = wxString::Format("198.51.%zu.%zu", i / 256, i % 256);
        std::shared_ptr<PeerLog> source = peerlog::forSource(key);
        ASSERT_TRUE(source);
        written += source->admit(100, report, t0) ? 1 : 0;
        if (i % 2 == 0) held.push_back(source);  // still in use: not forgotten
    }
    EXPECT_LE(peerlog::sourcesHeld(), peerlog::maxSources);
    // Within the same instant, all of them together wrote what one may.
    EXPECT_LE(written * (100 + PeerLog::recordOverhead), PeerLog::burstBytes);
    // Once the sources owe nothing they give their places up.
    held.clear();
    EXPECT_TRUE(peerlog::forSource("203.0.113.1"));
}

// The limit sits where records leave the thread that made them: a worker's
// records under a scope pass it whatever the call that made them.
class CountingSink : public threadlog::Sink {
public:
    void writeRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override {
        ++records;
        bytes += msg.length();
        if (msg.Contains("more records over its log rate")) last = msg;
    }
    std::atomic<size_t> records{0}, bytes{0};
    wxString last;
};

TEST(PeerLog, AWorkersRecordsUnderAScopePassItsPeersLimit) {
    const wxInitializer framework;  // it knows the main thread from then on
    CountingSink sink;
    threadlog::Sink* before = threadlog::setSink(&sink);
    const auto peer = std::make_shared<PeerLog>("Connection 9");
    const int made = 50000;
    const Clock::time_point start = Clock::now();
    std::thread worker([&] {
        const peerlog::Scope scope(peer);
        for (int i = 0; i < made; ++i) wxLogMessage("record %d of a flood from a server that never stops", i);
    });
    worker.join();
    const double seconds = std::max(1.0, std::chrono::duration<double>(Clock::now() - start).count());
    // Outside any scope nothing is held back.
    std::thread other([] {
        threadlog::routeThisThread();
        wxLogMessage("a record of the client's own");
    });
    other.join();
    threadlog::setSink(before);
    EXPECT_GE(sink.records.load(), 2u);
    EXPECT_LT(sink.records.load(), static_cast<size_t>(made));
    EXPECT_LE(sink.bytes.load() + sink.records.load() * PeerLog::recordOverhead,
              static_cast<size_t>(256 * 1024 * seconds));
}

}  // namespace
