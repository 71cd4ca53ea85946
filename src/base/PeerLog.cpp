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

PeerLog::PeerLog(const wxString& name, std::shared_ptr<PeerLog> until, std::shared_ptr<PeerLog> within)
    : name(name), within(std::move(within)) {
    MutexLock lock(mutex);
    shared = std::move(until);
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
    allowance = std::min<double>(burstBytes, allowance + seconds * bytesPerSecond);
    refilled = now;
}

bool PeerLog::admit(size_t bytes, wxString& report, Clock::time_point now) {
    std::shared_ptr<PeerLog> to;
    {
        MutexLock lock(mutex);
        to = shared;
        if (!to) {
            report.clear();
            refill(now);
            double cost = static_cast<double>(bytes + recordOverhead);
            wxString owed;
            if (leftOut) {
                owed = leftOutReport(name, leftOut);
                cost += static_cast<double>(owed.length() + recordOverhead);
            }
            // Lock order: a peer, then the crowd it is within.
            if (allowance < cost || (within && !within->take(cost, now))) {
                ++leftOut;
                return false;
            }
            allowance -= cost;
            leftOut = 0;
            report = owed;
            return true;
        }
    }
    return to->admit(bytes, report, now);
}

bool PeerLog::take(double cost, Clock::time_point now) {
    MutexLock lock(mutex);
    refill(now);
    if (allowance < cost) return false;
    allowance -= cost;
    return true;
}

void PeerLog::standAlone() {
    MutexLock lock(mutex);
    shared.reset();
    refilled = Clock::now();
}

bool PeerLog::idle(Clock::time_point now) {
    MutexLock lock(mutex);
    refill(now);
    return leftOut == 0 && allowance >= burstBytes;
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

namespace {

class SourceTable {
public:
    std::shared_ptr<PeerLog> find(const wxString& key) EXCLUDES(mutex) {
        MutexLock lock(mutex);
        auto found = sources.find(key);
        if (found != sources.end()) return found->second;
        if (sources.size() >= maxSources) forgetIdle();
        if (sources.size() >= maxSources) return others;
        return sources.emplace(key, std::make_shared<PeerLog>("Source " + key, nullptr, crowd)).first->second;
    }

    size_t size() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        return sources.size();
    }

private:
    // A source nobody holds and that owes nothing would start afresh just
    // as it stands.
    void forgetIdle() REQUIRES(mutex) {
        const PeerLog::Clock::time_point now = PeerLog::Clock::now();
        for (auto it = sources.begin(); it != sources.end();) {
            if (it->second.use_count() == 1 && it->second->idle(now))
                it = sources.erase(it);
            else
                ++it;
        }
    }

    Mutex mutex;
    std::map<wxString, std::shared_ptr<PeerLog>> sources GUARDED_BY(mutex);
    // Every source's records are charged here too.
    const std::shared_ptr<PeerLog> crowd = std::make_shared<PeerLog>("Sources not logged in");
    const std::shared_ptr<PeerLog> others = std::make_shared<PeerLog>("Other sources", nullptr, crowd);
};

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

std::shared_ptr<PeerLog> forSource(const wxString& key) { return table().find(key); }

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
