/*
 * Exercises BridgeMonitor with an injected steady clock that moves only when advance is called, so
 * time-to-live checks are exact, while wall-clock time only feeds the event stamps. Connection
 * events are recorded when a snapshot or a new poll notices a change, progress, activity and file
 * are set together, and a focus request passes once from requester to consumer.
 */
#include "core/monitor.hpp"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using namespace std::chrono;

class MonitorTest : public ::testing::Test {
protected:
    // Starts at the clock's epoch; only advance moves it, so each test controls every elapsed
    // interval.
    steady_clock::time_point now{};
    BridgeMonitor monitor{[this] { return now; }, [] { return system_clock::now(); }};

    // Fractional seconds are converted to the steady clock's tick type; duration_cast truncates
    // toward zero.
    void advance(double seconds) { now += duration_cast<steady_clock::duration>(duration<double>(seconds)); }

    // The messages of the event log, without their stamps.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        // Drops the first ten characters: the eight-character stamp and the two spaces after it.
        for (const auto& e : monitor.events()) out.push_back(e.substr(10));
        return out;
    }
};

using Messages = std::vector<std::string>;

TEST_F(MonitorTest, PluginOnlineWithinTheTimeToLiveInclusive) {
    monitor.note_studio_plugin_poll();
    // Exactly 4 s after a poll the plugin still counts as online.
    advance(4.0);
    EXPECT_TRUE(monitor.snapshot().studio_plugin_online);
    advance(0.01);
    // 10 ms later it is offline, and three reads record the disconnect only once.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(monitor.snapshot().studio_plugin_online);
    EXPECT_EQ(messages(), (Messages{"Roblox Studio plugin connected", "Roblox Studio plugin disconnected"}));
}

TEST_F(MonitorTest, HeartbeatAfterUnreadLapseRecordsDisconnectThenConnect) {
    monitor.note_studio_plugin_poll();
    advance(1.0);
    // A poll inside the window records nothing new.
    monitor.note_studio_plugin_poll();
    advance(10.0);
    // After a lapse no read observed, this poll first records the missed disconnect and then the
    // reconnect, so no transition is skipped.
    monitor.note_studio_plugin_poll();
    EXPECT_EQ(messages(), (Messages{"Roblox Studio plugin connected", "Roblox Studio plugin disconnected",
                                    "Roblox Studio plugin connected"}));
}

TEST_F(MonitorTest, ConnectionStateIsDerivedAtEachRead) {
    // Neither link up gives the first waiting state; the DCC link alone waits for the plugin, and
    // both give connected.
    EXPECT_EQ(monitor.snapshot().connection_state, CONNECTION_WAITING_FOR_ZELVO_STUDIO);
    monitor.set_dcc_connected(true);
    // Setting the same value again records no second event.
    monitor.set_dcc_connected(true);
    auto s = monitor.snapshot();
    EXPECT_EQ(s.connection_state, CONNECTION_WAITING_FOR_ROBLOX_STUDIO);
    EXPECT_FALSE(s.connected);
    EXPECT_TRUE(s.dcc_connected);
    monitor.note_studio_plugin_poll();
    s = monitor.snapshot();
    EXPECT_EQ(s.connection_state, CONNECTION_CONNECTED);
    EXPECT_TRUE(s.connected);
    monitor.set_dcc_connected(false);
    EXPECT_EQ(messages(), (Messages{"Zelvo Studio connected", "Roblox Studio plugin connected",
                                    "Zelvo Studio disconnected"}));
}

TEST_F(MonitorTest, EventLogKeepsTheLastHundredWithLocalStamps) {
    // 101 records leave 100, with event 0 dropped as the oldest.
    for (int i = 0; i <= 100; ++i) monitor.record("event " + std::to_string(i));
    const auto events = monitor.events();
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(events.front().substr(8), "  event 1");
    // The stamp has colons at positions 2 and 5, matching an hours, minutes and seconds layout.
    EXPECT_EQ(events.front()[2], ':');
    EXPECT_EQ(events.front()[5], ':');
    monitor.clear_events();
    EXPECT_TRUE(monitor.events().empty());
}

TEST_F(MonitorTest, ProgressClampsAndOnlyNonEmptyActivityReplaces) {
    monitor.set_progress(1.7, "Uploading", "a.glb");
    // Progress is clamped to the range 0 to 1.
    EXPECT_EQ(monitor.snapshot().progress, 1.0);
    // An empty activity keeps the previous one, and an omitted file keeps the current file.
    monitor.set_progress(-0.2, "");
    auto s = monitor.snapshot();
    EXPECT_EQ(s.progress, 0.0);
    EXPECT_EQ(s.activity, "Uploading");
    EXPECT_EQ(s.current_file, "a.glb");
    // A given file replaces the current one, even with the empty string.
    monitor.set_progress(0.5, std::nullopt, "");
    EXPECT_EQ(monitor.snapshot().current_file, "");
}

TEST_F(MonitorTest, CompletionResetNeverWipesANewerImport) {
    monitor.set_progress(0.92, "Working", "A");
    // Refused while the import stands at 0.92, and nothing changes.
    EXPECT_FALSE(monitor.reset_import("A"));
    EXPECT_EQ(monitor.snapshot().activity, "Working");
    monitor.set_progress(1.0, "Done", "A");
    // A different file name is refused, so finishing an older import cannot clear a newer one.
    EXPECT_FALSE(monitor.reset_import("B"));
    EXPECT_TRUE(monitor.reset_import("A"));
    const auto s = monitor.snapshot();
    EXPECT_EQ(s.activity, "Idle");
    EXPECT_EQ(s.current_file, "");
    EXPECT_EQ(s.progress, 0.0);
}

TEST_F(MonitorTest, FocusRequestNeedsAWindowAndIsClaimedOnce) {
    // With no window present a request is refused and there is nothing to consume.
    EXPECT_FALSE(monitor.request_focus());
    EXPECT_FALSE(monitor.consume_focus_request());
    monitor.set_window_present(true);
    EXPECT_TRUE(monitor.request_focus());
    EXPECT_TRUE(monitor.consume_focus_request());
    // A granted request is claimed by the first consume only.
    EXPECT_FALSE(monitor.consume_focus_request());
}

TEST_F(MonitorTest, ServerErrorClearedByLaterStateWithout) {
    monitor.set_server("error", "Address in use");
    EXPECT_EQ(monitor.snapshot().error, "Address in use");
    // A state given without an error clears the earlier error.
    monitor.set_server("stopped");
    EXPECT_FALSE(monitor.snapshot().error);
    EXPECT_EQ(monitor.snapshot().server, "stopped");
}

}  // namespace
}  // namespace zelvo
