// Feeds the input as one local command request, as a transport hands it
// over (its bytes read as UTF-8, anything else kept as replacements), to the
// command interpreter of a client with an empty server table. The events
// the commands post are dispatched (and freed) after each run, and the
// settings a command writes are removed again, so nothing builds up.
#include <wx/app.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "FuzzSetup.h"
#include "app/LocalApplication.h"
#include "ipc/IpcServer.h"
#include "ipc/Utf8Text.h"

namespace {

// Writes go through the real checks and the real file, then are taken back.
class UndoingSettings : public Settings {
public:
    explicit UndoingSettings(Settings& file) : file(file) {}
    bool writeString(const wxString& key, const wxString& value) override {
        return undo(key, file.writeString(key, value));
    }
    bool writeBool(const wxString& key, bool value) override { return undo(key, file.writeBool(key, value)); }
    bool writeInt(const wxString& key, int value, bool flush) override {
        return undo(key, file.writeInt(key, value, flush));
    }
    bool readString(const wxString& key, wxString& value) override { return file.readString(key, value); }
    bool readString(const wxString& key, wxString& value, const wxString& def) override {
        return file.readString(key, value, def);
    }
    wxString readString(const wxString& key, const wxString& def) override { return file.readString(key, def); }
    bool readLong(const wxString& key, long& value, long def) override { return file.readLong(key, value, def); }
    long readLong(const wxString& key, long def) override { return file.readLong(key, def); }
    int readInt(const wxString& key, int def) override { return file.readInt(key, def); }
    bool readBool(const wxString& key, bool def) override { return file.readBool(key, def); }
    bool readStringUnexpanded(const wxString& key, wxString& value) override {
        return file.readStringUnexpanded(key, value);
    }
    bool storedKey(const wxString& key, wxString& stored) override { return file.storedKey(key, stored); }
    bool deleteEntry(const wxString& key) override { return file.deleteEntry(key); }
    bool deleteGroup(const wxString& group) override { return file.deleteGroup(group); }
    wxString cannotWrite() override { return file.cannotWrite(); }
    wxString lastWriteFailure() override { return file.lastWriteFailure(); }

private:
    bool undo(const wxString& key, bool written) {
        if (written) file.deleteEntry(key);
        return written;
    }
    Settings& file;
};

class FuzzApplication : public LocalApplication {
public:
    using LocalApplication::LocalApplication;
    Settings& settings() override { return undoing; }

private:
    UndoingSettings undoing{LocalApplication::settings()};
};

class FuzzServer : public IpcServer {
public:
    using IpcServer::IpcServer;
    bool start() override { return true; }
};

struct World {
    World() {
        if (!wxAppConsole::GetInstance()) wxAppConsole::SetInstance(new wxAppConsole);
        app = wxAppConsole::GetInstance();
        char pattern[] = "/tmp/kxcommandfuzz.XXXXXX";
        if (const char* dir = mkdtemp(pattern)) directory = dir;
        renew();
    }
    // A fresh application with an empty configuration: strange keys may
    // leave empty groups behind, which would add up over a run.
    void renew() {
        local.reset();
        const std::string path = directory + "/kxui.ini";
        unlink(path.c_str());
        local = std::make_unique<FuzzApplication>(app);
        local->initializeAndLoadConfig(wxString(path));
        runs = 0;
    }
    wxAppConsole* app = nullptr;
    std::string directory;
    std::unique_ptr<FuzzApplication> local;
    unsigned runs = 0;
};

World* world = nullptr;

// The configuration's folder goes when the run ends.
void removeDirectory() {
    if (!world || world->directory.empty()) return;
    unlink((world->directory + "/kxui.ini").c_str());
    rmdir(world->directory.c_str());
}

}  // namespace

// "EVT" lets a local caller post any event id with any payload class; a
// handler that finds another class than its id names reports it and ignores
// the event. That report is the designed answer here, not a finding; every
// other failed check still is.
void failOnOtherAsserts(const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    if (cond == "payload class") return;
    fuzzsetup::failOnAssert(file, line, func, cond, msg);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsetup::initialise();
    wxSetAssertHandler(failOnOtherAsserts);
    world = new World;  // lives for the run
    std::atexit(removeDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const wxString request = decodeUtf8Lenient(reinterpret_cast<const char*>(data), size);
    {
        // A server of its own for each request: the pending waits a command
        // registers (USE, STOP USING, LIST REVERSE) go with it.
        FuzzServer server(*world->local);
        SyncClass sync;
        const wxString reply = server.executeCommand(request, sync);
        // Every reply is sent as UTF-8.
        (void)reply.utf8_str();
    }
    world->app->ProcessPendingEvents();
    if (++world->runs == 4096) world->renew();
    return 0;
}
