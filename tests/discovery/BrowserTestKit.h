// What the browser tests share: an application with its own configuration
// file, a record of what the browsers post (server reports and status texts),
// and the fixture that keeps the test's thread inside a namespace it made, so
// every socket and thread a browser opens lives there and nothing reaches the
// host's network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/LiteLookupService.h"
#include "discovery/NetLab.h"
#include "events/DiscoveryPayloads.h"
#include "events/EventBus.h"
#include "link/Framing.h"
#include "support/EventRecorder.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

namespace browsertest {

struct Report {
    wxString host;
    int port = 0;
    bool useTls = false;
    wxString key;
    wxString from;  // the reporting lookup's name
};

// Browsers made by the test are stopped, unbound and deleted in TearDown,
// while the thread is still inside the namespace.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // What earlier tests in this process left queued is not ours.
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
        LiteLookupService::announceSearch.store(false);
        temp.emplace("kxbrowse");
        settings = &temp->settings();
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
        EXPECT_TRUE(testapp::settle());
        inside.reset();
        temp.reset();
        LiteLookupService::announceSearch.store(false);
    }

    LiteLookupService& makeBrowser(const wxString& name, const wxString& type, bool autoFindDefault = true,
                                   bool preferIPv6 = false) {
        // A browser that starts at construction must start inside.
        EXPECT_TRUE(inside && inside->entered());
        browsers.push_back(std::make_unique<LiteLookupService>(*settings, testapp::bus(), name, name, type, preferIPv6,
                                                               autoFindDefault));
        return *browsers.back();
    }

    // Stops, unbinds and deletes a browser that makeBrowser made; its pass
    // has ended when this returns.
    void dropBrowser(LiteLookupService& browser) {
        for (auto it = browsers.begin(); it != browsers.end(); ++it) {
            if (it->get() != &browser) continue;
            browser.stop();
            browser.unbindEvents();
            browsers.erase(it);
            return;
        }
        ADD_FAILURE() << "not a browser of this test";
    }

    std::optional<kxtest::TempSettings> temp;
    Settings* settings = nullptr;  // the one temp owns
    std::unique_ptr<netlab::ScopedNetns> inside;
    // The server reports so far (their framings live as long as the
    // recorded events).
    std::vector<Report> reports() const {
        std::vector<Report> out;
        for (const LookupStateChangePayload& p : recorder.payloads<LookupStateChangePayload>(EVT_LOOKUP_STATE_CHANGE)) {
            const Framing* t = p.framing.get<Framing>();
            if (!t) continue;
            out.push_back({t->host, t->port, t->secure, p.key, p.lookupName});
        }
        return out;
    }
    std::vector<wxString> statusTexts() const { return recorder.strings(EVT_SET_STATUS_TEXT); }
    // Counts the passes that announced themselves: an empty status text
    // closes one.
    int passesEnded() const {
        int n = 0;
        for (const wxString& s : statusTexts()) n += s.empty() ? 1 : 0;
        return n;
    }
    // Waits for `passes` announced passes to have ended.
    bool waitPasses(int passes, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return recorder.waitUntil([&] { return passesEnded() >= passes; }, timeout);
    }

    std::vector<std::unique_ptr<LiteLookupService>> browsers;
    kxtest::EventRecorder recorder{{EVT_LOOKUP_STATE_CHANGE, EVT_SET_STATUS_TEXT}};
};

}  // namespace browsertest
