// The local command interpreter, driven request by request on the main
// thread: replies, the events it posts with their payloads, settings it reads
// and writes, and the pending waits it hands to the transport thread.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/event.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Configuration.h"
#include "events/CommandPayloads.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LinkPayloads.h"
#include "ipc/CommandTexts.h"
#include "ipc/IpcServer.h"
#include "state/ConnectionState.h"
#include "support/AssertCapture.h"
#include "support/CharacterType.h"
#include "support/ClientFactsStub.h"
#include "support/CommandHostStub.h"
#include "support/EventRecorder.h"
#include "support/TableEntries.h"
#include "support/TempSettings.h"
#include "support/WxTestApp.h"

namespace {

using namespace std::chrono_literals;
using kxtest::AssertCapture;

// Shows which connection id the interpreter asked about.
class ProbeFacts final : public kxtest::ClientFactsStub {
public:
    // Returns "ip-" followed by the id, so a reply shows which connection id the interpreter
    // parsed and asked about.
    wxString getConnectionIpAsString(unsigned connectionId) override { return wxString::Format("ip-%u", connectionId); }
    wxString getTlsPeerInfoString(unsigned connectionId) override { return wxString::Format("peer-%u", connectionId); }
    // Set by a test before the request that reports it.
    wxString getLogPath() override { return logPath; }
    wxString logPath;
};

// start does nothing and reports success, so the tests drive executeCommand and processRequest
// directly without any listening transport.
class InterpreterServer : public IpcServer {
public:
    using IpcServer::IpcServer;
    bool start() override { return true; }
};

// Checks that the event's wxAny holds a T; on a mismatch the test is marked failed and a default T
// comes back, so the checks that follow compare against defaults instead of throwing.
template <class T>
T payloadOf(const wxThreadEvent& event) {
    const wxAny& any = bus::payloadOf(event);
    EXPECT_TRUE(!any.IsNull() && any.CheckType<T>()) << "event " << event.GetId() << " lacks " << T::payloadClassName();
    if (any.IsNull() || !any.CheckType<T>()) return T();
    return any.As<T>();
}

bool hasPayload(const wxThreadEvent& event) { return !bus::payloadOf(event).IsNull(); }

// Reads the whole file as one string; a file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CommandInterpreterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(testapp::bus(), nullptr);
        temp.emplace("kxipc");
        host.emplace(temp->settings(), facts, testapp::bus());
        server = std::make_unique<InterpreterServer>(*host);
        // Dispatches whatever earlier tests left queued before the recorder starts, so no foreign
        // event is counted.
        ASSERT_TRUE(testapp::settle());  // leftovers of earlier tests are not ours
        recorder.emplace();              // every event from here on
    }
    // Torn down in reverse of SetUp: the recorder stops first, the interpreter goes before the
    // host it refers to, and the host before the settings it is built over.
    void TearDown() override {
        recorder.reset();
        server.reset();
        host.reset();
        temp.reset();
    }

    // executeCommand runs on the calling main thread and returns the reply; each call gets its own
    // SyncClass.
    wxString run(const wxString& request) {
        SyncClass sync;
        return server->executeCommand(request, sync);
    }

    // The events the commands so far have posted (on this thread), dispatched now.
    std::vector<std::unique_ptr<wxThreadEvent>> posted() {
        // Queued events are dispatched first so the recorder sees them; take hands them over, so
        // each call sees only events posted since the last.
        EXPECT_TRUE(testapp::settle());
        return recorder->take();
    }

    // Exactly one event, with this id.
    std::unique_ptr<wxThreadEvent> postedOne(int id) {
        auto events = posted();
        EXPECT_EQ(events.size(), 1u);
        // On a wrong count a placeholder event with id -12345 and no payload is returned, so
        // callers can go on and their payload checks fail rather than crash.
        if (events.size() != 1) return std::make_unique<wxThreadEvent>(wxEVT_THREAD, -12345);
        EXPECT_EQ(events[0]->GetId(), id);
        return std::move(events[0]);
    }

    // The defaults leave server name, serial and host text empty and the port 0, which suits tests
    // that look connections up only by login host name or id.
    void addConnection(uint16_t id, const char* hostname, const char* serverName = "", const char* serial = "",
                       const char* hostText = "", int port = 0) {
        auto entry = std::make_unique<ConnectionState>();
        entry->serverInfo.connectionId = id;
        entry->serverInfo.hostname = hostname;
        entry->serverInfo.serverName = serverName;
        entry->serverInfo.serverSerial = serial;
        entry->serverInfo.host = hostText;
        entry->serverInfo.port = port;
        ServerTable::Lock lock(host->table);
        kxtest::placeEntry(host->table, std::move(entry));
    }

    // A device the connection's server announced.
    void addDevice(uint16_t connectionId, uint32_t address) {
        DeviceEvent d;
        d.address = address;
        d.connectionId = connectionId;
        d.state = DeviceEvent::statePresent;
        ServerTable::Lock lock(host->table);
        // The connection must already be in the table: the result of findConnection is used
        // without a check.
        host->table.findConnection(connectionId)->devices.push_back(d);
    }

    // Declared so that destruction runs recorder, server, host, facts, temp; the host and server
    // refer to the members above them.
    std::optional<kxtest::TempSettings> temp;
    ProbeFacts facts;
    std::optional<kxtest::CommandHostStub> host;  // over temp's settings
    std::unique_ptr<InterpreterServer> server;
    std::optional<kxtest::EventRecorder> recorder;
};

// ---------------------------------------------------------------------------
// Request syntax
// ---------------------------------------------------------------------------

TEST_F(CommandInterpreterTest, CommandWordIgnoresCaseAndSurroundingBlanks) {
    // Computed before the requests, and compared for every spelling; LIST posts no event.
    const wxString list = listText(*host, false);
    // Leading and trailing blanks, a tab and CRLF are dropped from the line, the word's case does
    // not count, and LIST ignores any fields after it.
    for (const char* request : {"LIST", "list", "List", "  LIST  ", "\tlist\r\n", "LIST,x", " list , x ,y"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(run(request), list);
    }
    EXPECT_TRUE(posted().empty());
}

TEST_F(CommandInterpreterTest, CommandWordIgnoresCaseUnderATurkishCharacterType) {
    // There "i" is upper-cased to "İ": the command words are ASCII.
    const kxtest::GeneratedLocale turkish("tr_TR", "UTF-8", "tr_TR.UTF-8");
    // Skipped rather than failed where the Turkish locale cannot be generated or set.
    if (!turkish.ready) GTEST_SKIP() << "localedef cannot build tr_TR.UTF-8 here";
    const kxtest::CharacterType type("tr_TR.UTF-8");
    if (!type.took) GTEST_SKIP() << "tr_TR.UTF-8 cannot be set";
    // Confirms that locale-aware upper-casing really turns "list" into something other than
    // "LIST", so the test would catch a case match that used it.
    ASSERT_NE(wxString("list").Upper(), "LIST");  // the hazard is real here
    EXPECT_EQ(run("list"), listText(*host, false));
    EXPECT_EQ(run("auto use clear all"), "OK");
}

// The reply quotes the request exactly as received, untrimmed and with blanks and newline kept,
// and a doubled blank inside a command word is not collapsed into a known word.
TEST_F(CommandInterpreterTest, UnknownRequestsAreQuotedAsReceived) {
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"LISTX", "ERROR: Unknown IPC request \"LISTX\""},
        {"", "ERROR: Unknown IPC request \"\""},
        {"   ", "ERROR: Unknown IPC request \"   \""},
        {" listx \n", "ERROR: Unknown IPC request \" listx \n\""},
        {",LIST", "ERROR: Unknown IPC request \",LIST\""},
        {"STOP  USING,5", "ERROR: Unknown IPC request \"STOP  USING,5\""},
        {"reverse  on", "ERROR: Unknown IPC request \"reverse  on\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), c.reply);
    }
    EXPECT_TRUE(posted().empty());
}

// Fields are split with the framework's tokenizer: empty fields in the middle
// count, trailing commas give nothing, arguments keep their blanks; a field
// beyond those a command takes is refused.
TEST_F(CommandInterpreterTest, ArgumentsAreSplitAtCommasAndKeptAsTyped) {
    // Connection 1 has login host name "h" and port 1, so "h:1" names it for SERVER RENAME.
    addConnection(1, "h", "", "", "h", 1);
    const struct {
        const char* request;
        const char* reply;
        const char* newName;  // posted when the reply is "OK"
    } cases[] = {
        {"SERVER RENAME,,h:1", "ERROR: Specify <hubaddress:port>,<new name>", ""},  // empty argument 1 counts
        {"SERVER RENAME,h:1,,x", "ERROR: SERVER RENAME takes at most 2 arguments, not 3 (a comma starts the next one)",
         ""},                                                 // empty argument 2 counts
        {"SERVER RENAME,h:1, new name ", "OK", " new name"},  // blanks kept, but the line's end is trimmed
        {"SERVER RENAME,h:1,n,,,", "OK", "n"},                // trailing commas
        {"  server rename ,h:1,n  ", "OK", "n"},              // the line is trimmed, not the fields
    };
    // "n,,," gives new name "n": trailing empty fields are not counted, while an empty field
    // between commas is, as the first two rows show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), c.reply);
        // A refused request posts nothing; only an OK one is checked for its rename event and
        // payload.
        if (wxString(c.reply) != "OK") {
            EXPECT_TRUE(posted().empty());
            continue;
        }
        auto ev = postedOne(EVT_RENAME_SERVER_BY_HOST_PORT);
        const auto p = payloadOf<RenameServerByHostnamePortEvent>(*ev);
        EXPECT_EQ(p.host, "h");
        EXPECT_EQ(p.port, 1u);
        EXPECT_EQ(p.newName, c.newName);
    }
}

// ---------------------------------------------------------------------------
// Device addresses
// ---------------------------------------------------------------------------

TEST_F(CommandInterpreterTest, AddressFormsNameConnectionAndDevice) {
    // Connections 1 and 3 share the host name "hubname"; "hubname.7" must resolve to the lower id,
    // 1.
    addConnection(1, "hubname");
    addConnection(2, "a.b.c");
    addConnection(3, "hubname");  // shares the name: the lower id is meant
    addConnection(4, "other");
    const struct {
        const char* text;
        uint32_t address;
        uint16_t connectionId;
    } good[] = {
        {"4294967298", 2, 1},
        {"7", 7, 0},
        {"0", 0, 0},
        {"007", 7, 0},
        {"18446744073709551615", 0xFFFFFFFFu, 0xFFFF},  // bits 48-63 ignored
        {"281479271677957", 5, 1},                      // 2^48 + 2^32 + 5
        {"hubname.7", 7, 1},
        {"a.b.c.7", 7, 2},
        {"other.4294967295", 0xFFFFFFFFu, 4},
    };
    // The numeric form is connectionId << 32 | address: 4294967298 is 2^32 + 2, connection 1 and
    // device 2, and any value below 2^32 names connection 0.
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        // Seeded with other values so the checks prove that parseAddress writes both outputs.
        uint32_t address = 0xDEAD;
        uint16_t connectionId = 0xBEEF;
        ASSERT_TRUE(server->parseAddress(c.text, address, connectionId));
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(connectionId, c.connectionId);
    }
    // Refused: signs, blanks, exponent notation, 2^64 itself, a host name of another case or
    // unknown, an empty or non-numeric or overflowing device part, and a bare name; the name ends
    // at the last dot, so "a.b.7" asks for host "a.b".
    for (const char* text :
         {"", "12x", "x12", "-1", "+5", " 5", "5 ", "1e3", "18446744073709551616", "nohost.7", "Hubname.7", "hubname.",
          "hubname.x", "hubname.-1", "hubname.4294967296", "hubname. 7", ".7", "a.b.7", "hubname"}) {
        SCOPED_TRACE(text);
        uint32_t address = 0;
        uint16_t connectionId = 0;
        EXPECT_FALSE(server->parseAddress(text, address, connectionId));
    }
}

// The numeric form needs no table entry: whatever DEVICE INFO shows in it
// names the same device when given back.
TEST_F(CommandInterpreterTest, NumericAddressRoundTrips) {
    const struct {
        uint32_t address;
        uint16_t connectionId;
    } cases[] = {{0, 0}, {1, 1}, {0xFFFFFFFFu, 0xFFFF}, {123456, 65535}, {0x80000000u, 0x8000}};
    for (const auto& c : cases) {
        // Builds the decimal text connectionId << 32 | address, as DEVICE INFO shows it; the
        // 0x80000000 and 0x8000 row checks that top bits survive without sign trouble.
        const wxString text =
            wxString::Format("%llu", (static_cast<unsigned long long>(c.connectionId) << 32) | c.address);
        SCOPED_TRACE(text.ToStdString());
        uint32_t address = 0;
        uint16_t connectionId = 0;
        ASSERT_TRUE(server->parseAddress(text, address, connectionId));
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(connectionId, c.connectionId);
    }
}

// ---------------------------------------------------------------------------
// Commands that post a device address
// ---------------------------------------------------------------------------

TEST_F(CommandInterpreterTest, AddressCommandsPostQualifiedAddress) {
    // Device 2 on connection 1, so both 4294967298 and "hubname.2" name it.
    addConnection(1, "hubname");
    addDevice(1, 2);
    const struct {
        const char* request;
        int id;
    } cases[] = {
        {"USE,4294967298", EVT_USE_DEVICE},
        {"use,hubname.2", EVT_USE_DEVICE},
        {"USE,4294967298,", EVT_USE_DEVICE},  // empty password: the plain variant
        {"STOP USING,4294967298", EVT_STOP_USING_DEVICE},
        {"AUTO USE PORT,4294967298", EVT_AUTO_USE_PORT},
        {"AUTO USE DEVICE,hubname.2", EVT_AUTO_USE_DEVICE},
        {"AUTO USE DEVICE PORT,4294967298", EVT_AUTO_USE_DEVICE_PORT},
    };
    // Each command posts its own event carrying the parsed address and connection id;
    // "USE,4294967298," with an empty password still posts the plain USE event.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), "OK");
        auto ev = postedOne(c.id);
        const auto p = payloadOf<QualifiedAddressPayload>(*ev);
        EXPECT_EQ(p.address, 2u);
        EXPECT_EQ(p.connectionId, 1u);
    }
}

// The text arguments lose their trailing blanks but keep leading ones (" my pass " arrives as " my
// pass"), and DEVICE RENAME without a name posts an empty string.
TEST_F(CommandInterpreterTest, AddressCommandsPostAddressAndText) {
    addConnection(1, "hubname");
    addDevice(1, 2);
    const struct {
        const char* request;
        int id;
        const char* text;
    } cases[] = {
        {"USE,4294967298, my pass ", EVT_USE_DEVICE_WITH_PASSWORD, " my pass"},
        {"USE,4294967298,pw", EVT_USE_DEVICE_WITH_PASSWORD, "pw"},
        {"DEVICE RENAME,4294967298, Nick Name ", EVT_DEVICE_RENAME, " Nick Name"},
        {"DEVICE RENAME,4294967298", EVT_DEVICE_RENAME, ""},
        {"CUSTOM EVENT,4294967298,wake", EVT_CUSTOM_DEVICE_EVENT, "wake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), "OK");
        auto ev = postedOne(c.id);
        const auto p = payloadOf<AddressConnIdStringPayload>(*ev);
        EXPECT_EQ(p.address, 2u);
        EXPECT_EQ(p.connectionId, 1u);
        EXPECT_EQ(p.string, c.text);
    }
}

// Replies are compared exactly, including the lower-case "invalid" that STOP USING and DEVICE INFO
// give; a missing address and an empty one are both refused.
TEST_F(CommandInterpreterTest, UnparsableAddressIsRefusedAndPostsNothing) {
    addConnection(1, "hubname");
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"USE,12x", "ERROR: Invalid address"},
        {"USE,nohost.7", "ERROR: Invalid address"},
        {"USE", "ERROR: Invalid address"},
        {"USE,,pw", "ERROR: Invalid address"},
        {"STOP USING,12x", "ERROR: invalid address"},
        {"STOP USING,nohost.7", "ERROR: invalid address"},
        {"DEVICE INFO,12x", "ERROR: invalid address"},
        {"DEVICE RENAME,12x,n", "ERROR: Invalid address"},
        {"CUSTOM EVENT,12x,e", "ERROR: Invalid address"},
        {"AUTO USE PORT,12x", "ERROR: Invalid address"},
        {"AUTO USE DEVICE,", "ERROR: Invalid address"},
        {"AUTO USE DEVICE PORT,hubname.x", "ERROR: Invalid address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), c.reply);
    }
    // None of the refused requests posted anything.
    EXPECT_TRUE(posted().empty());
}

// ---------------------------------------------------------------------------
// Commands without an address
// ---------------------------------------------------------------------------

TEST_F(CommandInterpreterTest, PlainCommandsPostTheirEvent) {
    const struct {
        const char* request;
        int id;
    } cases[] = {
        {"STOP USING ALL LOCAL", EVT_STOP_USING_ALL_LOCAL},
        {"SHOW", EVT_SHOW},
        {"AUTOFIND", EVT_TOGGLE_AUTOFIND},
        {"CLEAR LOG", EVT_CLEAR_LOG},
        {"AUTO USE ALL", EVT_TOGGLE_AUTO_USE_ALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), "OK");
        auto ev = postedOne(c.id);
        // These commands carry no payload at all.
        EXPECT_FALSE(hasPayload(*ev));
    }
}

// A local EXIT posts the exit request with confirm false.
TEST_F(CommandInterpreterTest, ExitAsksWithoutConfirmation) {
    EXPECT_EQ(run("EXIT"), "OK");
    auto ev = postedOne(EVT_APP_EXIT_REQUEST);
    EXPECT_FALSE(payloadOf<AppExitRequestPayload>(*ev).confirm);
}

// The connection's host text is " srv", with a leading blank, and its serial is "SER1"; the STOP
// USING ALL argument keeps its leading blank and loses the trailing one.
TEST_F(CommandInterpreterTest, TextArgumentsReachTheirEvents) {
    addConnection(1, "hubname", "", "SER1", " srv", 7575);
    const struct {
        const char* request;
        int id;
        const char* text;
    } cases[] = {
        {"STOP USING ALL, srv ", EVT_STOP_USING_ALL, " srv"},
        {"STOP USING ALL", EVT_STOP_USING_ALL, ""},
        // The rest of the line as received, commas and blanks included.
        {"CUSTOM COMMAND,DRIVER, a ,b,c \n", EVT_CUSTOM_COMMAND, "DRIVER, a ,b,c \n"},
        {"  custom command,user,traceMsgs=on", EVT_CUSTOM_COMMAND, "user,traceMsgs=on"},
    };
    // CUSTOM COMMAND passes the rest of the line after its comma unchanged, its own commas, blanks
    // and the final newline included; only the blanks before the command word are dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), "OK");
        auto ev = postedOne(c.id);
        EXPECT_EQ(payloadOf<StringPayload>(*ev).string, c.text);
    }
}

// The hub name must match the connected server name "My Hub"; it is trimmed on both sides and
// travels in the event's string, not in a payload.
TEST_F(CommandInterpreterTest, AutoUseHubAndClearAll) {
    addConnection(1, "hubname", "My Hub");
    EXPECT_EQ(run("AUTO USE HUB, My Hub \t"), "OK");
    auto hub = postedOne(EVT_AUTO_USE_HUB);
    EXPECT_EQ(hub->GetString(), "My Hub");
    EXPECT_FALSE(hasPayload(*hub));

    // CLEAR ALL posts the pattern "*".
    EXPECT_EQ(run("AUTO USE CLEAR ALL"), "OK");
    auto clear = postedOne(EVT_CLEAR_AUTO_USE);
    EXPECT_EQ(payloadOf<ClearAutoUsePayload>(*clear).pattern, "*");
}

// Plain word toggles either way; ON when off toggles; ON when already on posts a lookup-state
// control with action 0 for the named lookup; OFF when on toggles; OFF when off posts nothing.
TEST_F(CommandInterpreterTest, ReverseLookupSwitchesFollowTheSetting) {
    const struct {
        const char* key;
        int toggle;
        const char* word;
        const char* lookup;
    } switches[] = {
        {"/General/ReverseLookup", EVT_TOGGLE_REVERSE_LOOKUP, "REVERSE", "Reverse"},
        {"/General/SSLReverseLookup", EVT_TOGGLE_SSL_REVERSE_LOOKUP, "sslreverse", "SSLReverse"},
    };
    enum Outcome { Nothing, Toggle, Start };
    const struct {
        bool setting;
        const char* suffix;
        Outcome outcome;
    } cases[] = {
        {false, "", Toggle},  {true, "", Toggle},     {false, " ON", Toggle},
        {true, " ON", Start}, {true, " off", Toggle}, {false, " OFF", Nothing},
    };
    for (const auto& s : switches) {
        for (const auto& c : cases) {
            const wxString request = wxString(s.word) + c.suffix;
            SCOPED_TRACE(request.ToStdString() + (c.setting ? " (on)" : " (off)"));
            // Written before every request, since the command decides what to post from the
            // current setting.
            ASSERT_TRUE(temp->settings().writeBool(s.key, c.setting));
            EXPECT_EQ(run(request), "OK");
            auto events = posted();
            // Asserted, not expected, so events[0] below is only read when it exists.
            ASSERT_EQ(events.size(), c.outcome == Nothing ? 0u : 1u);
            if (c.outcome == Toggle) {
                EXPECT_EQ(events[0]->GetId(), s.toggle);
            } else if (c.outcome == Start) {
                // A listener that ended by itself is started again.
                EXPECT_EQ(events[0]->GetId(), EVT_LOOKUP_STATE_CONTROL);
                LookupStateControlEvent control;
                ASSERT_TRUE(bus::extract(*events[0], control, "test"));
                EXPECT_EQ(control.name, s.lookup);
                EXPECT_EQ(control.action, 0u);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Manual hubs and reverse clients
// ---------------------------------------------------------------------------

TEST_F(CommandInterpreterTest, ManualHubAddAndRemove) {
    // Identifier and PIN in base58; it is the only argument posted as that kind of address.
    const char* tetherly = "7Ekp3QHyKmXXyAFR9wJd-5pQz";  // base58 identifier and PIN
    // What REMOVE finds: the list as ADD would leave it.
    ASSERT_TRUE(temp->settings().writeString(
        "/Settings/ManualHubs",
        wxString("192.168.1.5:7000,hub:7575,[fe80::1]:7574,fe80::1:7575,") + tetherly + ",abcdefghij-klmnopqr-t:7575"));
    const struct {
        const char* word;
        int manual;
        int tetherly;
    } words[] = {
        {"MANUAL HUB ADD", EVT_ADD_MANUAL_HUB, EVT_ADD_TETHERLY_HUB},
        {"MANUAL HUB REMOVE", EVT_REMOVE_MANUAL_HUB, EVT_REMOVE_TETHERLY_HUB},
    };
    const struct {
        wxString argument;
        bool isTetherly;
        const char* host;
        int port;
    } cases[] = {
        {" 192.168.1.5:7000 ", false, "192.168.1.5", 7000},
        {"hub", false, "hub", 7575},
        {"[fe80::1]:7574", false, "[fe80::1]", 7574},
        {"fe80::1", false, "fe80::1", 7575},
        {wxString(" ") + tetherly + " ", true, tetherly, 0},
        {"abcdefghij-klmnopqr-t", false, "abcdefghij-klmnopqr-t", 7575},  // two "-"
    };
    // Both ADD and REMOVE read each argument the same way, differing only in the event ids they
    // post.
    for (const auto& w : words) {
        for (const auto& c : cases) {
            const wxString request = wxString(w.word) + "," + c.argument;
            SCOPED_TRACE(request.ToStdString());
            EXPECT_EQ(run(request), "OK");
            // The identifier-PIN form goes as a plain string; any other argument goes as a host
            // and port, with 7575 when no port was written.
            if (c.isTetherly) {
                auto ev = postedOne(w.tetherly);
                EXPECT_EQ(payloadOf<StringPayload>(*ev).string, c.host);
            } else {
                auto ev = postedOne(w.manual);
                const auto p = payloadOf<HostPortPayload>(*ev);
                EXPECT_EQ(p.host, c.host);
                EXPECT_EQ(p.port, c.port);
            }
        }
    }
}

// On an empty list REMOVE ALL answers OK and posts nothing, and LIST answers an empty text.
TEST_F(CommandInterpreterTest, ManualHubRemoveAllAndList) {
    EXPECT_EQ(run("MANUAL HUB REMOVE ALL"), "OK");
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(run("MANUAL HUB LIST"), "");

    ASSERT_TRUE(temp->settings().writeString("/Settings/ManualHubs",
                                             "host1:7575,abcdefghij-klmnopqrst,[fe80::1]:7574,bare,h2:9x"));
    // LIST gives each stored entry as written, malformed ones too, each followed by a newline.
    EXPECT_EQ(run("MANUAL HUB LIST"), "host1:7575\nabcdefghij-klmnopqrst\n[fe80::1]:7574\nbare\nh2:9x\n");
    EXPECT_EQ(run("manual hub remove all"), "OK");
    // REMOVE ALL posts one removal per entry in list order: "bare" gives an empty host with port
    // 0, and "h2:9x" gives host "h2" and port 9.
    auto events = posted();
    ASSERT_EQ(events.size(), 5u);
    const struct {
        int id;
        const char* host;
        int port;
    } expected[] = {
        {EVT_REMOVE_MANUAL_HUB, "host1", 7575},     {EVT_REMOVE_TETHERLY_HUB, "abcdefghij-klmnopqrst", 0},
        {EVT_REMOVE_MANUAL_HUB, "[fe80::1]", 7574}, {EVT_REMOVE_MANUAL_HUB, "", 0},
        {EVT_REMOVE_MANUAL_HUB, "h2", 9},
    };
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]->GetId(), expected[i].id);
        if (expected[i].id == EVT_REMOVE_TETHERLY_HUB) {
            EXPECT_EQ(payloadOf<StringPayload>(*events[i]).string, expected[i].host);
        } else {
            const auto p = payloadOf<HostPortPayload>(*events[i]);
            EXPECT_EQ(p.host, expected[i].host);
            EXPECT_EQ(p.port, expected[i].port);
        }
    }
}

// Connection 1 has serial "SER1"; a client without a port gets 7573.
TEST_F(CommandInterpreterTest, ReverseClientsAddAndRemove) {
    addConnection(1, "hubname", "", "SER1");
    const struct {
        const char* request;
        int id;
        const char* host;
        uint32_t port;
    } cases[] = {
        {"ADD REVERSE,SER1,10.0.0.9", EVT_ADD_REVERSE_CLIENT, "10.0.0.9", 7573},
        {"ADD REVERSE,SER1,client.lan:8000", EVT_ADD_REVERSE_CLIENT, "client.lan", 8000},
        {"REMOVE REVERSE,SER1,[fe80::1]:9", EVT_REMOVE_REVERSE_CLIENT, "[fe80::1]", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), "OK");
        auto ev = postedOne(c.id);
        const auto p = payloadOf<ReversePayload>(*ev);
        EXPECT_EQ(p.serverSerial, "SER1");
        EXPECT_EQ(p.clientHost, c.host);
        EXPECT_EQ(p.clientPort, c.port);
    }
    // A missing serial or client, or an empty client, gives the same request for both fields.
    for (const char* request :
         {"ADD REVERSE,SER1", "ADD REVERSE,,10.0.0.9", "REMOVE REVERSE", "REMOVE REVERSE,SER1,"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(run(request), "ERROR: Specify <server serial>,<client[:port]>");
    }
    EXPECT_EQ(run("REMOVE REVERSE,SER1,host:x"), "ERROR: port \"x\" is not a number from 1 to 65535");
    EXPECT_EQ(run("ADD REVERSE,SER2,10.0.0.9"), "FAILED: no server with serial \"SER2\"");
    // The OK cases were already taken by postedOne, so this checks that the refusals posted
    // nothing.
    EXPECT_TRUE(posted().empty());
}

// ---------------------------------------------------------------------------
// EVT
// ---------------------------------------------------------------------------

TEST_F(CommandInterpreterTest, EvtPostsTheNamedEventWithItsPayload) {
    // The XML element names the payload class and the event id; this test expects eventId 57 to
    // arrive as EVT_USE_DEVICE with the address and connection id from the attributes.
    EXPECT_EQ(run("EVT,<QualifiedAddressPayload eventId=\"57\" address=\"3\" connectionId=\"1\"/>"), "OK");
    auto use = postedOne(EVT_USE_DEVICE);
    const auto q = payloadOf<QualifiedAddressPayload>(*use);
    EXPECT_EQ(q.address, 3u);
    EXPECT_EQ(q.connectionId, 1u);

    // Commas inside the XML belong to it; blanks around it do not matter.
    EXPECT_EQ(run("evt,  <StringPayload eventId=\"62\" string=\"a,b\"/>  "), "OK");
    auto custom = postedOne(EVT_CUSTOM_COMMAND);
    EXPECT_EQ(payloadOf<StringPayload>(*custom).string, "a,b");

    EXPECT_EQ(run("EVT,<ReversePayload eventId=\"74\" serverSerial=\"S\" clientHost=\"h\" clientPort=\"5\"/>"), "OK");
    auto reverse = postedOne(EVT_ADD_REVERSE_CLIENT);
    const auto r = payloadOf<ReversePayload>(*reverse);
    EXPECT_EQ(r.serverSerial, "S");
    EXPECT_EQ(r.clientHost, "h");
    EXPECT_EQ(r.clientPort, 5u);

    // An element of another name: the event goes without a payload.
    EXPECT_EQ(run("EVT,<Something eventId=\"37\" address=\"3\"/>"), "OK");
    EXPECT_FALSE(hasPayload(*postedOne(EVT_SHOW)));
}

TEST_F(CommandInterpreterTest, EvtRefusesBadXmlAndInternalEvents) {
    // Text that is no XML, nothing at all, a mismatched element and a document holding only a
    // comment all give the same reply, with no blank after "ERROR:".
    for (const char* request : {"EVT,not xml", "EVT", "EVT,", "EVT,<a><b></a>", "EVT,<!-- only a comment -->"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(run(request), "ERROR:XML load failed");
    }
    // Lifecycle steps, hand-overs, and the inner steps of a device's use:
    // the server's answers, the driver's attach result, a wait given up.
    for (int id : {31, 32, 33, 34, 35, 12, 82, 90, 91, 93, 45, 46, 71, 156, 157, 158, 159, 160, 161, 9999}) {
        SCOPED_TRACE(id);
        const wxString reply = run(wxString::Format("EVT,<StringPayload eventId=\"%d\" string=\"x\"/>", id));
        EXPECT_TRUE(reply.StartsWith("ERROR:")) << reply;
    }
    EXPECT_TRUE(posted().empty());
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

TEST_F(CommandInterpreterTest, ConfigStringsKeepCommas) {
    // CONFIG_WRITE_STRING takes the whole rest after the key as its value, so commas stay in it.
    EXPECT_EQ(run("CONFIG_WRITE_STRING,/General/X,a,b,c"), "OK");
    EXPECT_EQ(temp->settings().readString("/General/X", "?"), "a,b,c");
    EXPECT_EQ(run("CONFIG_READ_STRING,/General/X"), "a,b,c");

    // The value is trimmed at both ends with its inner blanks kept; with no value at all an empty
    // string is stored.
    EXPECT_EQ(run("CONFIG_WRITE_STRING,/General/Y,  two words , more  "), "OK");
    EXPECT_EQ(temp->settings().readString("/General/Y", "?"), "two words , more");
    EXPECT_EQ(run("CONFIG_WRITE_STRING,/General/Z"), "OK");
    EXPECT_EQ(temp->settings().readString("/General/Z", "?"), "");

    // The default is the rest after the key's comma, trimmed: ",,d" gives ",d", and no default
    // gives an empty reply.
    const struct {
        const char* request;
        const char* reply;
    } reads[] = {
        {"CONFIG_READ_STRING,/General/Missing", ""},
        {"CONFIG_READ_STRING,/General/Missing,", ""},
        {"CONFIG_READ_STRING,/General/Missing, d,e ", "d,e"},
        {"CONFIG_READ_STRING,/General/Missing,,d", ",d"},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), c.reply);
    }
    EXPECT_TRUE(posted().empty());
}

// Only TRUE, FALSE, 1 and 0 are written; any other value, a lower-case one included, is refused
// with the value quoted.
TEST_F(CommandInterpreterTest, ConfigBools) {
    const struct {
        const char* value;
        bool stored;
        bool accepted;
    } writes[] = {{"TRUE", true, true},   {"1", true, true},     {"FALSE", false, true},
                  {"0", false, true},     {"true", true, false}, {"yes", true, false},
                  {" TRUE", true, false}, {"", true, false},     {"false", false, false}};
    for (const auto& c : writes) {
        SCOPED_TRACE(c.value);
        // A refused value leaves the setting as it was.
        const bool before = c.accepted ? !c.stored : c.stored;
        ASSERT_TRUE(temp->settings().writeBool("/General/B", before));
        EXPECT_EQ(
            run(wxString("CONFIG_WRITE_BOOL,/General/B,") + c.value),
            c.accepted ? wxString("OK") : wxString("ERROR: value \"") + c.value + "\" is not TRUE, FALSE, 1 or 0");
        // The default !before differs from the expected value in every refused row, so a setting
        // missing after a refused write is caught.
        EXPECT_EQ(temp->settings().readBool("/General/B", !before), c.stored);
    }

    // A stored value beats the default; the default follows the same four spellings, lower-case
    // "true" being refused, and a missing default reads as FALSE.
    ASSERT_TRUE(temp->settings().writeBool("/General/On", true));
    const struct {
        const char* request;
        const char* reply;
    } reads[] = {
        {"CONFIG_READ_BOOL,/General/On,0", "TRUE"},
        {"CONFIG_READ_BOOL,/General/Missing,1", "TRUE"},
        {"CONFIG_READ_BOOL,/General/Missing,TRUE", "TRUE"},
        {"CONFIG_READ_BOOL,/General/Missing,0", "FALSE"},
        {"CONFIG_READ_BOOL,/General/Missing", "FALSE"},
        {"CONFIG_READ_BOOL,/General/Missing,true", "ERROR: default \"true\" is not TRUE, FALSE, 1 or 0"},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), c.reply);
    }
}

// Writes take a 32-bit whole number: 2147483648 is one past the top and refused, while surrounding
// blanks and a plus sign are accepted.
TEST_F(CommandInterpreterTest, ConfigNumbers) {
    const wxString range = " is not a whole number from -2147483648 to 2147483647";
    const struct {
        const char* value;
        int stored;  // a refused value leaves the one before
        bool accepted;
    } writes[] = {{"42", 42, true},
                  {"42abc", 42, false},
                  {" -7 ", -7, true},
                  {"x", -7, false},
                  {"", -7, false},
                  {"+8", 8, true},
                  {"99999999999", 8, false},
                  {"-2147483648", INT_MIN, true},
                  {"2147483648", INT_MIN, false}};
    // The stored column carries the last accepted value forward, since a refused write must leave
    // it in place.
    for (const auto& c : writes) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(run(wxString("CONFIG_WRITE_INT,/General/N,") + c.value),
                  c.accepted ? wxString("OK") : wxString("ERROR: value \"") + c.value + "\"" + range);
        // 12345 equals no expected value, so a setting that vanished would fail the check.
        EXPECT_EQ(temp->settings().readLong("/General/N", 12345), c.stored);
    }
    // A bad flush field refuses the whole write: the value 5 is not stored and INT_MIN stays.
    EXPECT_EQ(run("CONFIG_WRITE_INT,/General/N,5,yes"), "ERROR: flush \"yes\" is not TRUE, FALSE, 1 or 0");
    EXPECT_EQ(temp->settings().readLong("/General/N", 12345), INT_MIN);

    // The flush field decides whether the value reaches the file now.
    EXPECT_EQ(run("CONFIG_WRITE_INT,/Transport/PingTimeout,25,0"), "OK");
    EXPECT_EQ(readAll(temp->configPath()).find("PingTimeout"), std::string::npos);
    EXPECT_EQ(run("CONFIG_WRITE_INT,/Transport/PingTimeout,26,TRUE"), "OK");
    EXPECT_NE(readAll(temp->configPath()).find("PingTimeout=26"), std::string::npos);

    // Stored as text beyond 32 bits, so the two reads show that READ_INT returns the stored text
    // in full, as READ_LONG does.
    ASSERT_TRUE(temp->settings().writeString("/General/Big", "5000000000"));
    const struct {
        const char* request;
        const char* reply;
    } reads[] = {
        {"CONFIG_READ_LONG,/General/Big,0", "5000000000"},
        {"CONFIG_READ_INT,/General/Big,0", "5000000000"},
        {"CONFIG_READ_INT,/General/Missing,-12", "-12"},
        {"CONFIG_READ_LONG,/General/Missing,9000000000", "9000000000"},
        {"CONFIG_READ_LONG,/General/Missing, -3 ", "-3"},
        {"CONFIG_READ_LONG,/General/Missing", "0"},
        {"CONFIG_READ_LONG,/General/Missing,abc",
         "ERROR: default \"abc\" is not a whole number from -9223372036854775808 to 9223372036854775807"},
        {"CONFIG_READ_INT,/General/", "ERROR: Invalid configuration key"},
    };
    // Defaults may exceed 32 bits for READ_LONG, are trimmed, and read as 0 when absent; a bad
    // default names the 64-bit range, and a key ending in "/" is refused.
    for (const auto& c : reads) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), c.reply);
    }
}

// A key or value that would break the file's line structure, or a key that
// names nothing, is refused and leaves the file as it was.
TEST_F(CommandInterpreterTest, ConfigWritesRefuseKeysAndValuesTheFileCannotHold) {
    // Written first so the file exists and is non-empty; the snapshot lets each refusal be checked
    // to leave it byte for byte unchanged.
    ASSERT_TRUE(temp->settings().writeString("/General/Kept", "yes"));
    const std::string before = readAll(temp->configPath());
    ASSERT_FALSE(before.empty());
    // A string holding one NUL character, used inside keys and values below.
    const wxString nul(wxUniChar(0));
    const struct {
        wxString request;
        const char* reply;
    } cases[] = {
        {"CONFIG_WRITE_STRING,,v", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_BOOL,,1", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_INT,,5,1", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_STRING,/General/", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_STRING,/General/A\n[Evil]\nB,v", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_STRING,/General/A\rB,v", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_STRING,/General/A" + nul + "B,v", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_BOOL,/General/A\nB=1,1", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_INT,/General/A\nB=1,5,1", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_STRING,/General/V,one\n[Evil]\nB=two", "ERROR: Invalid configuration value"},
        {"CONFIG_WRITE_STRING,/General/V,one\rtwo", "ERROR: Invalid configuration value"},
        {"CONFIG_WRITE_STRING,/General/V,one" + nul + "two", "ERROR: Invalid configuration value"},
    };
    // Each refused write must leave the file exactly as it was before the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request.utf8_str()));
        EXPECT_EQ(run(c.request), c.reply);
        EXPECT_EQ(readAll(temp->configPath()), before);
    }
    // Neither "/General/V" nor "/General/A" was created by any of the refused writes.
    EXPECT_EQ(temp->settings().readString("/General/V", "absent"), "absent");
    EXPECT_FALSE(temp->settings().readBool("/General/A", false));
    // Line breaks at the ends of the request are not part of the value.
    EXPECT_EQ(run("CONFIG_WRITE_STRING,/General/V,plain\r\n"), "OK");
    EXPECT_EQ(temp->settings().readString("/General/V", "?"), "plain");
    EXPECT_TRUE(posted().empty());
}

// Settings that cannot be written: every command whose work would store a
// setting answers FAILED with the file and the reason, and does nothing
// (no event, no value taken in). The store's own answer counts too: a write
// that fails after the look says why.
TEST_F(CommandInterpreterTest, SettingsThatCannotBeWrittenAreNotAnsweredOk) {
    // A directory under temp that does not exist, so any write there fails with "No such file or
    // directory".
    const std::string dir = temp->dir() + "/missing/dir";
    Configuration unwritable;
    unwritable.initializeAndLoadConfig(dir + "/client.ini");
    // Never initialized, so it has no file open.
    Configuration closed;  // no file open
    // The reply names the settings file path and the system's reason.
    const std::string missingReply =
        "FAILED: cannot write settings to \"" + dir + "/client.ini\": No such file or directory";
    const std::string closedReply = "FAILED: cannot write settings: no settings file is open";
    struct Case {
        const char* request;
        const char* key;  // what it would store; nullptr: stored by the event's handler
    };
    const Case cases[] = {
        {"CONFIG_WRITE_STRING,/General/X,v", "/General/X"},
        {"CONFIG_WRITE_BOOL,/General/B,1", "/General/B"},
        {"CONFIG_WRITE_INT,/General/N,5,1", "/General/N"},
        {"CONFIG_WRITE_INT,/General/M,5,0", "/General/M"},
        {"AUTOFIND", nullptr},
        {"REVERSE", nullptr},
        {"REVERSE ON", nullptr},
        {"SSLREVERSE ON", nullptr},
        {"AUTO USE ALL", nullptr},
        {"AUTO USE HUB,kxserver", nullptr},
        {"AUTO USE DEVICE,4294967301", nullptr},
        {"AUTO USE CLEAR ALL", nullptr},
        {"MANUAL HUB ADD,10.0.0.1:7575", nullptr},
        {"MANUAL HUB REMOVE,10.0.0.1:7575", nullptr},
    };
    // Each store gets its own host stub and interpreter; every writing command must give that
    // store's reply.
    for (Configuration* store : {&unwritable, &closed}) {
        kxtest::CommandHostStub storeHost(*store, facts, testapp::bus());
        InterpreterServer other(storeHost);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.request);
            SyncClass sync;
            EXPECT_EQ(other.executeCommand(c.request, sync), store == &closed ? closedReply : missingReply);
            // No event is posted, not even for commands whose handler would store the setting.
            EXPECT_TRUE(posted().empty());
            if (c.key) {
                EXPECT_EQ(store->readString(c.key, "absent"), "absent");
            }
        }
    }
    // No attempt created the missing directory.
    EXPECT_NE(access(dir.c_str(), F_OK), 0);

    // Reads and the other commands are not held back by it.
    kxtest::CommandHostStub storeHost(unwritable, facts, testapp::bus());
    InterpreterServer other(storeHost);
    SyncClass sync;
    EXPECT_EQ(other.executeCommand("CONFIG_READ_STRING,/General/X,dflt", sync), "dflt");
    EXPECT_EQ(other.executeCommand("VERSION", sync), "6.0.2");
}

// ---------------------------------------------------------------------------
// Facts and reports
// ---------------------------------------------------------------------------

TEST_F(CommandInterpreterTest, FactsAboutTheClient) {
    // Reported verbatim by GET LOG PATH.
    facts.logPath = "/var/log/kx.log";
    addConnection(3, "three");
    addConnection(12, "twelve");
    const wxString badId = " is not a number from 1 to 65535";
    // A connection id must be plain digits from 1 to 65535: 65539 (65536 + 3) is refused rather
    // than wrapped to connection 3, and a valid id with no connection gives FAILED.
    const struct {
        const char* request;
        wxString reply;
    } cases[] = {
        {"VERSION", "6.0.2"},
        {"HAS CMDLINE ARG,n", "FALSE"},
        {"HAS CMDLINE ARG", "FALSE"},
        {"IS SERVICE", "FALSE"},
        {"GET LOG PATH", "/var/log/kx.log"},
        {"GET_CONNECTION_IP_AS_STRING,12", "ip-12"},
        {"GET_CONNECTION_IP_AS_STRING,4", "FAILED: no connection 4"},
        {"GET_CONNECTION_IP_AS_STRING, 12x", wxString("ERROR: connection id \" 12x\"") + badId},
        {"GET_CONNECTION_IP_AS_STRING,70000", wxString("ERROR: connection id \"70000\"") + badId},
        {"GET_CONNECTION_IP_AS_STRING,-1", wxString("ERROR: connection id \"-1\"") + badId},
        {"GET_CONNECTION_IP_AS_STRING", wxString("ERROR: connection id \"\"") + badId},
        {"GET_SSL_PEER_INFO_STRING,3", "peer-3"},
        {"GET_SSL_PEER_INFO_STRING,65539", wxString("ERROR: connection id \"65539\"") + badId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), c.reply);
    }

    // A new interpreter is built over the host once the service flag is set; it answers TRUE to
    // the lower-case request.
    host->service = true;
    InterpreterServer service(*host);
    SyncClass sync;
    EXPECT_EQ(service.executeCommand("is service", sync), "TRUE");
    EXPECT_TRUE(posted().empty());
}

TEST_F(CommandInterpreterTest, DeleteConfigOnExitSetsTheFlag) {
    // The flag starts clear, so the check after the request shows the command set it.
    ASSERT_FALSE(host->deletesConfigAtExit);
    EXPECT_EQ(run("DELETE_CONFIG_ON_EXIT"), "OK");
    EXPECT_TRUE(host->deletesConfigAtExit);
}

TEST_F(CommandInterpreterTest, ReportsComeFromTheirTexts) {
    addConnection(1, "hubname", "srv");
    {
        DeviceEvent d;
        d.address = 2;
        d.connectionId = 1;
        // State 1, the value the stop-using test marks as present and not in use.
        d.state = 1;
        d.product = "Stick";
        ServerTable::Lock lock(host->table);
        host->table.findConnection(1)->devices.push_back(d);
    }
    EXPECT_EQ(run("HELP"), helpText(*host));
    EXPECT_EQ(run("LIST"), listText(*host, false));
    EXPECT_EQ(run("GET CLIENT STATE"), wxString::FromUTF8(host->clientStateXml()));
    // The server name is trimmed before lookup and its case counts, so "Srv" finds nothing.
    EXPECT_EQ(run("SERVER INFO, srv \t"), host->serverInfoText("srv"));
    EXPECT_EQ(run("DEVICE INFO,4294967298"), deviceInfoText(*host, 2, 1));
    EXPECT_EQ(run("DEVICE INFO,hubname.2"), deviceInfoText(*host, 2, 1));
    // "7" is connection 0, device 7; no connection 0 exists, so the device is not found.
    EXPECT_EQ(run("DEVICE INFO,7"), "FAILED: no device \"7\"");
    EXPECT_EQ(run("DEVICE INFO,hubname.3"), "FAILED: no device \"hubname.3\"");
    EXPECT_EQ(run("SERVER INFO,Srv"), "FAILED: no server \"Srv\"");
    EXPECT_TRUE(posted().empty());
}

// ---------------------------------------------------------------------------
// Through the hand-over: replies and pending waits
// ---------------------------------------------------------------------------

class HandOverTest : public CommandInterpreterTest {
protected:
    void SetUp() override {
        CommandInterpreterTest::SetUp();
        // Binding lets the request events that processRequest posts reach the interpreter on the
        // main thread.
        server->bindEvents();
    }
    void TearDown() override {
        // Unbound before the base TearDown frees the interpreter; the records' handlers are
        // unbound only if a test bound them.
        server->unbindEvents();
        if (recordsBound) host->records.bindHandlers(testapp::bus(), false);
        CommandInterpreterTest::TearDown();
    }

    // Runs the request on a transport-like thread while the main thread
    // dispatches; `whilePending` runs once the interpreter has answered and
    // its command's events were dispatched or its server request called.
    wxString request(const wxString& text, const std::function<void()>& whilePending = {}) {
        std::atomic<bool> finished{false};
        wxString reply;
        // Cleared so the pump condition below sees only this request's server calls.
        host->link.calls.clear();
        std::thread transport([&] {
            reply = wxString::FromUTF8(server->processRequest(text));
            finished = true;
        });
        // Pumps until the reply is in, or the command has posted an event or called the link, the
        // point at which a command that waits has registered its wait.
        EXPECT_TRUE(testapp::pumpUntil(
            [&] { return finished.load() || !recorder->events().empty() || !host->link.calls.empty(); }, 10s));
        // whilePending runs only when the reply has not come yet, so it feeds a wait that is still
        // open.
        if (whilePending && !finished) whilePending();
        EXPECT_TRUE(testapp::pumpUntil([&] { return finished.load(); }, 10s));
        // Joined before returning, so the reply written on the other thread is complete when read.
        transport.join();
        return reply;
    }

    // The use records, which answer a USE, listen and know the connection as live.
    void connectionLive(uint16_t id) {
        host->records.bindHandlers(testapp::bus(), true);
        recordsBound = true;
        ConnectionEvent live;
        live.connectionId = id;
        live.state = 3;
        bus::post(EVT_CONNECTION_STATE, live);
        ASSERT_TRUE(testapp::settle());
        // Cleared so this connection event does not trip the pump condition of the next request.
        recorder->clear();
    }

    bool recordsBound = false;
};

TEST_F(HandOverTest, ReplyComesBackToTheTransportThread) {
    EXPECT_EQ(request("VERSION"), "6.0.2");
    EXPECT_EQ(request("LISTX"), "ERROR: Unknown IPC request \"LISTX\"");
}

// The reply names the device's result, so it did not come from the wait's
// time-out (whose reply says so).
TEST_F(HandOverTest, UseWaitsForTheOutcomeOfThatDevice) {
    // Devices 3 and 2 are both asked for and answered; device 3's error must not end the wait, and
    // device 2's alreadyInUse becomes the reply.
    connectionLive(1);
    const wxString reply = request("USE,4294967298", [] {
        DeviceAnswerEvent answer;
        answer.connectionId = 1;
        for (const uint32_t address : {3u, 2u}) {
            // Both asked for, as the device table hands a use on.
            bus::post(EVT_PERFORM_USE_DEVICE, qualifiedAddress(address, 1));
            answer.address = address;
            // another device's result leaves the wait alone
            answer.bind = address == 3 ? BindResult::error : BindResult::alreadyInUse;
            bus::post(EVT_BIND_ANSWER, answer);
        }
    });
    EXPECT_EQ(reply, "FAILED: Already in use");
}

// A lent device is in use only once it is attached: USE ends on the
// attach's outcome, and an announcement of the device in use does not end
// it. Another device's outcome leaves the wait alone.
TEST_F(HandOverTest, UseEndsOnTheAttachOutcome) {
    const struct {
        const char* failure;
        const char* reply;
    } cases[] = {
        {"", "OK"},
        {"no free vhci_hcd port", "FAILED: no free vhci_hcd port"},
    };
    connectionLive(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Settled and cleared between rows so the previous row's events do not end this request's
        // pump early.
        ASSERT_TRUE(testapp::settle());
        recorder->clear();
        const wxString reply = request("USE,4294967298", [&] {
            DeviceEvent inUse;
            inUse.address = 2;
            inUse.connectionId = 1;
            inUse.state = 3;  // in use by this client (both identifiers zero)
            bus::post(EVT_DEVICE_EVENT, inUse);
            // The in-use announcement is dispatched before the attach results, so a reply of OK
            // cannot have come from it; an empty failure text means the attach succeeded.
            ASSERT_TRUE(testapp::settle());
            bus::post(EVT_DEVICE_ATTACH_RESULT, addressString(3, 1, "other device"));
            bus::post(EVT_DEVICE_ATTACH_RESULT, addressString(2, 1, c.failure));
        });
        EXPECT_EQ(reply, c.reply);
    }
}

TEST_F(HandOverTest, StopUsingWaitsUntilTheDeviceIsFree) {
    connectionLive(1);
    addConnection(1, "hubname");
    addDevice(1, 2);
    // A device event showing device 2 present and not in use releases the wait with OK.
    const wxString reply = request("STOP USING,4294967298", [] {
        DeviceEvent gone;
        gone.address = 2;
        gone.connectionId = 1;
        gone.state = 1;  // present, not in use
        bus::post(EVT_DEVICE_EVENT, gone);
    });
    EXPECT_EQ(reply, "OK");
}

// STOP USING ends on the server's answer to the release: the device let go,
// or the server's refusal with its status.
TEST_F(HandOverTest, StopUsingEndsOnTheServersAnswer) {
    // Status 0 and 2 both end as OK; -1 ends as FAILED with the status in the text.
    const struct {
        int32_t status;
        const char* reply;
    } cases[] = {
        {0, "OK"},
        {2, "OK"},
        {-1, "FAILED: There was an error unsharing this device (status -1)"},
    };
    connectionLive(1);
    addConnection(1, "hubname");
    addDevice(1, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ASSERT_TRUE(testapp::settle());
        recorder->clear();
        const wxString reply = request("STOP USING,4294967298", [&] {
            DeviceAnswerEvent answer;
            answer.address = 2;
            answer.connectionId = 1;
            answer.status = c.status;
            answer.unbind = unbindResultOf(c.status);
            bus::post(EVT_UNBIND_ANSWER, answer);
        });
        EXPECT_EQ(reply, c.reply);
    }
}

// LIST REVERSE asks the server with exactly that serial; when no connected
// server has it (letter case counts), the reply says so at once and nothing
// waits.
TEST_F(CommandInterpreterTest, ListReverseAsksTheServerOfThatSerial) {
    // Run without the hand-over: executeCommand returns an empty reply and attaches a wait to sync
    // only when the link takes the request for serial "SER1".
    const struct {
        const char* request;
        bool taken;
        const char* reply;
    } cases[] = {
        {"LIST REVERSE,SER1", true, ""},
        // Known, but its connection takes no request.
        {"LIST REVERSE,SER2", false, "FAILED: no connected server has the serial \"SER2\""},
        {"LIST REVERSE,ser1", false, "FAILED: no server with serial \"ser1\""},
        {"LIST REVERSE", false, "ERROR: Specify <server serial>"},
    };
    addConnection(1, "hubname", "", "SER1");
    addConnection(2, "other", "", "SER2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        host->link.calls.clear();
        // refuse makes the link turn the request away, standing for a connection that takes none;
        // it is reset after each row.
        host->link.refuse = !c.taken;
        SyncClass sync;
        EXPECT_EQ(server->executeCommand(c.request, sync), c.reply);
        EXPECT_EQ(sync.attached() != nullptr, c.taken);
        host->link.refuse = false;
        if (c.taken) {
            ASSERT_EQ(host->link.calls.size(), 1u);
            EXPECT_EQ(host->link.calls[0].text, "SER1");
        }
        EXPECT_TRUE(posted().empty());
    }
}

// The acknowledgement for serial "SER1" ends the wait, and its list text becomes the reply
// unchanged.
TEST_F(HandOverTest, ListReverseAnswersWithTheServersList) {
    addConnection(1, "hubname", "", "SER1");
    const wxString reply = request("LIST REVERSE,SER1", [] {
        ListReverseClientsAckPayload ack;
        ack.serverSerial = "SER1";
        ack.list = "10.0.0.9:7573\n";
        bus::post(EVT_LIST_REVERSE_CLIENTS_ACK, ack);
    });
    EXPECT_EQ(reply, "10.0.0.9:7573\n");
}

// A stop answers a wait still open (a list wait too, whose reply would
// otherwise be its empty list) with its error, and refuses later requests.
TEST_F(HandOverTest, StopAnswersOpenWaitsWithAnError) {
    addConnection(1, "hubname", "", "SER1");
    // stop during the open list wait answers it with the shutting-down error; a later request gets
    // the same reply straight away.
    EXPECT_EQ(request("LIST REVERSE,SER1", [this] { server->stop(); }), "ERROR: The client is shutting down");
    EXPECT_EQ(server->processRequest("VERSION"), "ERROR: The client is shutting down");
}

// A request event that nobody handles (no interpreter is bound, as once the
// client is going away) is dropped when dispatched: the transport thread is
// released with the stop's reply instead of waiting for good.
TEST_F(HandOverTest, DroppedRequestReleasesTheTransportThread) {
    // Unbound so the request event finds no handler.
    server->unbindEvents();
    recorder.reset();  // it would keep a copy of the request
    std::atomic<bool> finished{false};
    wxString reply;
    std::thread transport([&] {
        reply = wxString::FromUTF8(server->processRequest("VERSION"));
        finished = true;
    });
    const bool released = testapp::pumpUntil([&] { return finished.load(); }, 10s);
    if (!released) server->stop();  // lets the thread go when the test fails
    transport.join();
    EXPECT_TRUE(released);
    // The stop's reply is IpcServer::stoppingReply.
    EXPECT_EQ(reply, IpcServer::stoppingReply);
}

// A failed address, or one that names nothing, registers no wait: the
// refusal comes back, where a wait nobody completes would have ended in the
// time-out's reply.
TEST_F(HandOverTest, FailedAddressAnswersWithoutWaiting) {
    // "hubname.2" parses but no device 2 was added, and no server has serial "SER2", so each
    // refusal comes back at once.
    addConnection(1, "hubname", "", "SER1");
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {{"USE,12x", "ERROR: Invalid address"},
                 {"USE,nohost.7", "ERROR: Invalid address"},
                 {"STOP USING,12x", "ERROR: invalid address"},
                 {"STOP USING,hubname.2", "FAILED: no device \"hubname.2\""},
                 {"LIST REVERSE,SER2", "FAILED: no server with serial \"SER2\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(request(c.request), c.reply);
    }
}

TEST_F(CommandInterpreterTest, RequestWithoutItsPayloadIsReportedAndIgnored) {
    // Collects assertion messages so the three bad events can be counted rather than aborting the
    // test.
    AssertCapture asserts;
    wxThreadEvent wrong(wxEVT_THREAD, EVT_IPC_REQUEST);
    wrong.SetPayload(StringPayload());
    server->onIpcRequest(wrong);
    wxThreadEvent none(wxEVT_THREAD, EVT_IPC_REQUEST);
    server->onIpcRequest(none);
    wxThreadEvent nobody(wxEVT_THREAD, EVT_IPC_REQUEST);
    IpcRequestPayload noSync;
    noSync.request = "EXIT";
    nobody.SetPayload(noSync);
    server->onIpcRequest(nobody);
    // One message each: a payload of the wrong type, no payload, and a request payload with no
    // SyncClass.
    EXPECT_EQ(AssertCapture::messages().size(), 3u);
    EXPECT_TRUE(posted().empty());  // the EXIT without a waiter was not carried out
}

}  // namespace
