// Settings that belong to the test alone: a Configuration on client.ini in
// a fresh directory under /tmp, removed afterwards.
//
//     kxtest::TempSettings temp("kxconn");
//     temp.settings().writeBool(settingkeys::autoFind, false);
#pragma once

#include <string>

#include "base/Configuration.h"
#include "support/WxTestApp.h"

namespace kxtest {

// A fresh directory "/tmp/<prefix>XXXXXX", removed with its contents on
// destruction (a failure to remove it fails the test). Throws
// std::runtime_error when it cannot be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kxtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class TempSettings {
public:
    explicit TempSettings(const std::string& prefix = "kxtest") : dir_(prefix) {
        testapp::bus();  // the file's paths need the framework's application
        settings_.initializeAndLoadConfig(configPath());
    }
    TempSettings(const TempSettings&) = delete;
    TempSettings& operator=(const TempSettings&) = delete;

    Configuration& settings() { return settings_; }
    const std::string& dir() const { return dir_.path(); }
    std::string configPath() const { return dir_.path() + "/client.ini"; }

private:
    TempDir dir_;
    Configuration settings_;  // after dir_, so it goes first and may still flush
};

}  // namespace kxtest
