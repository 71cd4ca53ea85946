#include "base/PeerLog.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "base/LogText.h"
#include "base/ThreadLog.h"
#include "os/Net.h"

namespace {

wxString leftOutReport(const wxString& name, uint64_t count) {
    return wxString::Format("%s: ... %llu more records over its log rate", name,
                            static_cast<unsigned long long>(count));
}

}  // namespace

std::vector<std::shared_ptr<PeerLog>> PeerLog::chargedWith(const std::shared_ptr<PeerLog>& source) {
    std::vector<std::shared_ptr<PeerLog>> out;
    if (!source) return out;
    out.push_back(source);
    out.insert(out.end(), source->also.begin(), source->also.end());
    return out;
}

PeerLog::PeerLog(const wxString& name, std::shared_ptr<PeerLog> source)
    : name(name), rate(peerRate), also(chargedWith(source)) {
    std::vector<std::shared_ptr<PeerLog>> until;
    if (source) {
        MutexLock lock(source->mutex);
        until = source->untilLoggedIn;
    }
    MutexLock lock(mutex);
    untilLoggedIn = std::move(until);
    allowance = static_cast<double>(rate.burstBytes);
    refilled = Clock::now();
}

PeerLog::PeerLog(const wxString& name, Rate rate, std::vector<std::shared_ptr<PeerLog>> also,
                 std::vector<std::shared_ptr<PeerLog>> untilLoggedIn)
    : name(name), rate(rate), also(std::move(also)) {
    MutexLock lock(mutex);
    this->untilLoggedIn = std::move(untilLoggedIn);
    allowance = static_cast<double>(rate.burstBytes);
    refilled = Clock::now();
}

PeerLog::~PeerLog() {
    uint64_t owed;
    {
        MutexLock lock(mutex);
        owed = leftOut;
    }
    // The count goes out with the peer, as the per-kind counts do.
    if (owed) wxLogMessage("%s", leftOutReport(name, owed));
}

void PeerLog::refill(Clock::time_point now) {
    if (now <= refilled) return;
    const double seconds = std::chrono::duration<double>(now - refilled).count();
    allowance = std::min<double>(static_cast<double>(rate.burstBytes), allowance + seconds * rate.bytesPerSecond);
    refilled = now;
}

bool PeerLog::admit(size_t bytes, wxString& report, Clock::time_point now) {
    report.clear();
    MutexLock lock(mutex);
    refill(now);
    double cost = static_cast<double>(bytes + recordOverhead);
    wxString owed;
    if (leftOut) {
        owed = leftOutReport(name, leftOut);
        cost += static_cast<double>(owed.length() + recordOverhead);
    }
    if (allowance < cost) {
        ++leftOut;
        return false;
    }
    // What it is charged with, one at a time under its own lock: a peer's
    // lock is held while its source's is taken, never the other way round.
    const size_t count = also.size() + untilLoggedIn.size();
    const auto at = [&](size_t i) NO_THREAD_SAFETY_ANALYSIS -> PeerLog& {
        return i < also.size() ? *also[i] : *untilLoggedIn[i - also.size()];
    };
    for (size_t i = 0; i < count; ++i) {
        if (at(i).take(cost, now)) continue;
        while (i > 0) at(--i).giveBack(cost);
        ++leftOut;
        return false;
    }
    allowance -= cost;
    leftOut = 0;
    report = owed;
    return true;
}

bool PeerLog::take(double cost, Clock::time_point now) {
    MutexLock lock(mutex);
    refill(now);
    if (allowance < cost) return false;
    allowance -= cost;
    return true;
}

void PeerLog::giveBack(double cost) {
    MutexLock lock(mutex);
    allowance = std::min<double>(static_cast<double>(rate.burstBytes), allowance + cost);
}

void PeerLog::loggedIn() {
    MutexLock lock(mutex);
    untilLoggedIn.clear();
}

bool PeerLog::whole(Clock::time_point now) {
    MutexLock lock(mutex);
    refill(now);
    return allowance >= static_cast<double>(rate.burstBytes);
}

namespace peerlog {

wxString sourceKey(const wxString& host) {
    const wxScopedCharBuffer utf8 = host.utf8_str();
    const std::string text = utf8.data() ? std::string(utf8.data(), utf8.length()) : std::string();
    const os::IpAddress address = os::parseAddress(text);
    if (address.length == 4) return wxString::FromUTF8(os::addressText(address.bytes, 4).c_str());
    if (address.length == 16) {
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(address.bytes, mapped, sizeof mapped) == 0)
            return wxString::FromUTF8(os::addressText(address.bytes + 12, 4).c_str());
        uint8_t prefix[16] = {};
        std::memcpy(prefix, address.bytes, 8);
        return wxString::FromUTF8(os::addressText(prefix, 16).c_str()) + "/64";
    }
    return host.Lower();
}

SourceTable::SourceTable()
    : allPeers(std::make_shared<PeerLog>(
          "All peers", PeerLog::Rate{PeerLog::allPeersBytesPerSecond, PeerLog::allPeersBurstBytes},
          std::vector<std::shared_ptr<PeerLog>>{}, std::vector<std::shared_ptr<PeerLog>>{})),
      notLoggedIn(std::make_shared<PeerLog>("Sources not logged in", PeerLog::peerRate,
                                            std::vector<std::shared_ptr<PeerLog>>{},
                                            std::vector<std::shared_ptr<PeerLog>>{})),
      others(std::make_shared<PeerLog>("Other sources", PeerLog::peerRate,
                                       std::vector<std::shared_ptr<PeerLog>>{allPeers},
                                       std::vector<std::shared_ptr<PeerLog>>{notLoggedIn})) {}

std::shared_ptr<PeerLog> SourceTable::forSource(const wxString& key) {
    // Forgotten sources report what they left out once the lock is let go.
    std::vector<std::shared_ptr<PeerLog>> forgotten;
    MutexLock lock(mutex);
    auto found = sources.find(key);
    if (found != sources.end()) return found->second;
    if (sources.size() >= maxSources) {
        // One nobody else holds and whose allowance is whole would start
        // afresh just as it stands.
        const PeerLog::Clock::time_point now = PeerLog::Clock::now();
        for (auto it = sources.begin(); it != sources.end();) {
            if (it->second.use_count() == 1 && it->second->whole(now)) {
                forgotten.push_back(std::move(it->second));
                it = sources.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (sources.size() >= maxSources) return others;
    return sources
        .emplace(key, std::make_shared<PeerLog>("Source " + key, PeerLog::peerRate,
                                                std::vector<std::shared_ptr<PeerLog>>{allPeers},
                                                std::vector<std::shared_ptr<PeerLog>>{notLoggedIn}))
        .first->second;
}

size_t SourceTable::size() {
    MutexLock lock(mutex);
    return sources.size();
}

namespace {

// Never destroyed: a worker may log while the program ends.
SourceTable& table() {
    static SourceTable* instance = new SourceTable;
    return *instance;
}

thread_local const std::shared_ptr<PeerLog>* currentLog = nullptr;

// What the record's text takes as the log writes it (escaped), bounded by
// what a target writes of one record at most.
size_t loggedBytes(const wxString& msg) {
    constexpr size_t most = 64 * 1024;
    size_t bytes = 0;
    for (auto it = msg.begin(); it != msg.end() && bytes < most; ++it) bytes += logtext::escapedBytes((*it).GetValue());
    return std::min(bytes, most);
}

}  // namespace

std::shared_ptr<PeerLog> forSource(const wxString& key) { return table().forSource(key); }

size_t sourcesHeld() { return table().size(); }

Scope::Scope(std::shared_ptr<PeerLog> log) : log(std::move(log)), before(currentLog) {
    if (this->log) threadlog::routeThisThread();
    currentLog = &this->log;
}

Scope::~Scope() { currentLog = before; }

std::shared_ptr<PeerLog> current() { return currentLog ? *currentLog : nullptr; }

bool admitRecord(const wxString& msg, wxString& report) {
    report.clear();
    if (!currentLog || !*currentLog) return true;
    return (*currentLog)->admit(loggedBytes(msg), report);
}

}  // namespace peerlog
