// An application whose configuration file belongs to the test alone:
// client.ini in a fresh directory under /tmp, removed afterwards. Tests of
// what lies below the application use TempSettings instead.
//
//     std::optional<kxtest::TempApp<>> temp;
//     temp.emplace(testapp::bus(), "kxconn");   // in SetUp
//     temp->app().settings().writeBool("/General/AutoFind", false);
#pragma once

#include <wx/event.h>

#include <memory>
#include <string>

#include "app/LocalApplication.h"
#include "support/TempSettings.h"

namespace kxtest {

// App is LocalApplication or a test subclass constructed from the bus alone.
// Its configuration is loaded from configPath() when it is made.
template <class App = LocalApplication>
class TempApp {
public:
    explicit TempApp(wxEvtHandler* bus, const std::string& prefix = "kxtest")
        : dir_(prefix), app_(std::make_unique<App>(bus)) {
        app_->initializeAndLoadConfig(configPath());
    }
    TempApp(const TempApp&) = delete;
    TempApp& operator=(const TempApp&) = delete;

    App& app() const { return *app_; }
    const std::string& dir() const { return dir_.path(); }
    std::string configPath() const { return dir_.path() + "/client.ini"; }

private:
    TempDir dir_;
    std::unique_ptr<App> app_;  // after dir_, so it goes first and may still flush
};

}  // namespace kxtest
