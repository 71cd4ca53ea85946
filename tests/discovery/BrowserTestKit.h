// What the browser tests share: an application with its own configuration
// file, a recorder of what the browsers post, and the fixture that keeps the
// test's thread inside a namespace it made, so every socket and thread a
// browser opens lives there and nothing reaches the host's network.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/EventBus.h"
#include "app/LocalApplication.h"
#include "app/payloads/Payloads.h"
#include "discovery/LiteLookupService.h"
#include "discovery/NetLab.h"
#include "link/Transport.h"
#include "support/TempApp.h"
#include "support/WxTestApp.h"

namespace browsertest {

struct Report {
    wxString host;
    int port = 0;
    bool useSSL = false;
    wxString key;
    LookupService* from = nullptr;
};

// Collects server reports (freeing their transports) and status texts.
class Recorder {
public:
    Recorder() {
        bus->Bind(wxEVT_THREAD, &Recorder::onReport, this, EVT_LOOKUP_STATE_CHANGE);
        bus->Bind(wxEVT_THREAD, &Recorder::onStatus, this, EVT_SET_STATUS_TEXT);
    }
    ~Recorder() {
        bus->Unbind(wxEVT_THREAD, &Recorder::onReport, this, EVT_LOOKUP_STATE_CHANGE);
        bus->Unbind(wxEVT_THREAD, &Recorder::onStatus, this, EVT_SET_STATUS_TEXT);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Counts a pass that announced itself: an empty status text closes it.
    int passesEnded() const {
        int n = 0;
        for (const wxString& s : statusTexts) n += s.empty() ? 1 : 0;
        return n;
    }

    std::vector<Report> reports;
    std::vector<wxString> statusTexts;

private:
    void onReport(wxThreadEvent& event) {
        LookupStateChangePayload payload;
        if (!bus::extract(event, payload, "test recorder") || !payload.transport || !*payload.transport) return;
        std::unique_ptr<Transport> transport = std::move(*payload.transport);
        reports.push_back({transport->host, transport->port, transport->useSSL, payload.key, payload.lookupService});
    }
    void onStatus(wxThreadEvent& event) { statusTexts.push_back(event.GetString()); }

    wxEvtHandler* bus = testapp::bus();
};

// Browsers made by the test are stopped, unbound and deleted in TearDown,
// while the thread is still inside the namespace.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        testapp::pumpFor(std::chrono::milliseconds(10));
        LiteLookupService::announceSearch.store(false);
        temp.emplace(testapp::bus(), "kxbrowse");
        app = &temp->app();
    }

    // Call early in each test body, before any browser exists; the thread
    // stays inside until TearDown.
    void enterNamespace(const netlab::NetNamespace& ns) {
        ASSERT_TRUE(ns.valid());
        inside = std::make_unique<netlab::ScopedNetns>(ns);
        ASSERT_TRUE(inside->entered());
    }

    void TearDown() override {
        for (auto& b : browsers) {
            b->stop();
            b->unbindEvents();
        }
        browsers.clear();
        testapp::pumpFor(std::chrono::milliseconds(10));
        inside.reset();
        temp.reset();
        LiteLookupService::announceSearch.store(false);
    }

    LiteLookupService& makeBrowser(const wxString& name, const wxString& type, bool autoFindDefault = true,
                                   bool preferIPv6 = false) {
        // A browser that starts at construction must start inside.
        EXPECT_TRUE(inside && inside->entered());
        browsers.push_back(std::make_unique<LiteLookupService>(*app, testapp::bus(), name, name, type, preferIPv6,
                                                               autoFindDefault));
        return *browsers.back();
    }

    std::optional<kxtest::TempApp<>> temp;
    LocalApplication* app = nullptr;  // the one temp owns
    std::unique_ptr<netlab::ScopedNetns> inside;
    std::vector<std::unique_ptr<LiteLookupService>> browsers;
    Recorder recorder;
};

}  // namespace browsertest
