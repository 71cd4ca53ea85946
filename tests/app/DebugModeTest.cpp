// Debug mode's switch: only with exactly one server connected, asked once
// when it goes on, and the same marker for the start and the end of a run.
#include <gtest/gtest.h>
#include <wx/event.h>

#include <cstddef>
#include <vector>

#include "app/DebugMode.h"
#include "events/AppPayloads.h"
#include "events/EventIds.h"
#include "support/EventRecorder.h"
#include "support/WxTestApp.h"

namespace {

class DebugModeTest : public ::testing::Test {
protected:
    // The recorder is cleared after settling, so events from earlier setup are not counted.
    void SetUp() override {
        ASSERT_TRUE(testapp::settle());
        recorder.clear();
    }

    // One request, and what it posted.
    void request() {
        wxThreadEvent event(wxEVT_THREAD, EVT_START_DEBUG_MODE);
        // The handler is called directly; settle then delivers what it posted, so the recorder
        // sees it.
        debug.onDebugMode(event);
        ASSERT_TRUE(testapp::settle());
    }

    // The connection-count callback reads this field at each request, so a test changes it between
    // requests.
    size_t connections = 1;
    std::vector<wxString> questions;
    int driverRequests = 0;
    // Only these three event ids are recorded; anything else the mode posts is ignored.
    kxtest::EventRecorder recorder{{EVT_SHOW_MESSAGE, EVT_SET_DRIVER_DEBUG_LEVEL, EVT_DEBUG_FINISHED}};
    // The three callbacks give the connection count, record each question asked, and count
    // requests sent to the driver.
    DebugMode debug{{[this] { return connections; }, [this](const wxString& q) { questions.push_back(q); },
                     [this] {
                         ++driverRequests;
                         return false;  // no driver: the mode flips all the same
                     }}};
};

TEST_F(DebugModeTest, OnlyWithExactlyOneConnection) {
    const struct {
        size_t connections;
        const char* message;
    } cases[] = {
        {0, "Please connect to a server before using Debug Mode"},
        {2, "Please connect to only *one* server before using Debug Mode"},
    };
    // First the mode is off, then it has been switched on once; a request that is refused must
    // leave the state as it was in both.
    for (const bool on : {false, true}) {
        if (on) {
            connections = 1;
            request();
            ASSERT_TRUE(debug.on());
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "on " << on << ", connections " << c.connections);
            recorder.clear();
            questions.clear();
            driverRequests = 0;
            connections = c.connections;
            request();
            const auto boxes = recorder.payloads<MessageBoxEvent>(EVT_SHOW_MESSAGE);
            ASSERT_EQ(recorder.events().size(), 1u);
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, c.message);
            EXPECT_EQ(boxes[0].style, 0x204);
            // A refused request changes nothing, asks nothing and makes no driver request; it only
            // shows the message.
            EXPECT_EQ(debug.on(), on);
            EXPECT_TRUE(questions.empty());
            EXPECT_EQ(driverRequests, 0);
        }
    }
}

TEST_F(DebugModeTest, OnAndOffShareOneMarkerAndEndWithTheExtraction) {
    request();
    EXPECT_TRUE(debug.on());
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0],
              "Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?");
    EXPECT_EQ(driverRequests, 1);
    const auto start = recorder.payloads<SetDebugLevelPayload>(EVT_SET_DRIVER_DEBUG_LEVEL);
    ASSERT_EQ(recorder.events().size(), 1u);
    ASSERT_EQ(start.size(), 1u);
    // Switching on sends level 1 together with a marker.
    EXPECT_EQ(start[0].level, 1);
    long long marker = 0;
    // The marker text must parse as a positive whole number.
    EXPECT_TRUE(start[0].text.ToLongLong(&marker)) << start[0].text;
    EXPECT_GT(marker, 0);

    recorder.clear();
    request();
    EXPECT_FALSE(debug.on());
    EXPECT_EQ(questions.size(), 1u);  // asked only when it goes on
    EXPECT_EQ(driverRequests, 2);
    const auto& events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->GetId(), EVT_SET_DRIVER_DEBUG_LEVEL);
    EXPECT_EQ(events[1]->GetId(), EVT_DEBUG_FINISHED);  // after the end marker
    const auto end = recorder.payloads<SetDebugLevelPayload>(EVT_SET_DRIVER_DEBUG_LEVEL);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].level, 0);
    // The end of a run sends level 0 with the same marker text as its start, so both ends of the
    // run are marked by one value.
    EXPECT_EQ(end[0].text, start[0].text);
}

}  // namespace
