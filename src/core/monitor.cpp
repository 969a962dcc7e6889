/*
 * Keeps the bridge's shared status under one mutex. That status covers the stored server state,
 * activity and progress, the DCC link flag, the time of the last Studio plugin poll, the window
 * presence and focus flags, and a capped event log. Plugin presence is not stored: each query
 * compares the steady clock with the last poll, and the first query after that lapses logs a
 * disconnection. Both clocks can be injected; the wall clock only timestamps log entries.
 */
#include "core/monitor.hpp"

#include "support/time_format.hpp"

#include <algorithm>
#include <utility>

namespace zelvo {

BridgeMonitor::BridgeMonitor()
    : BridgeMonitor([] { return std::chrono::steady_clock::now(); }, [] { return std::chrono::system_clock::now(); }) {}

BridgeMonitor::BridgeMonitor(SteadyClock steady, WallClock wall) : steady_(std::move(steady)), wall_(std::move(wall)) {}

// Requires the mutex to be held. The plugin is online only if a poll was seen within
// STUDIO_PLUGIN_ONLINE_TTL_SECONDS. The disconnection is logged once because plugin_reported_ is
// cleared when it is logged.
bool BridgeMonitor::refresh_plugin_locked() {
    const bool online =
        plugin_last_seen_ &&
        std::chrono::duration<double>(steady_() - *plugin_last_seen_).count() <= STUDIO_PLUGIN_ONLINE_TTL_SECONDS;
    if (plugin_reported_ && !online) {
        plugin_reported_ = false;
        record_locked("Roblox Studio plugin disconnected");
    }
    return online;
}

void BridgeMonitor::record_locked(const std::string& message) {
    // Each entry is the local time, two spaces and the message. The oldest entries are dropped
    // beyond MONITOR_EVENT_LIMIT, which is why readers must match the log by its tail.
    events_.push_back(time_format::local_hms(wall_()) + "  " + message);
    while (events_.size() > MONITOR_EVENT_LIMIT) events_.pop_front();
}

BridgeSnapshot BridgeMonitor::snapshot() {
    std::lock_guard lock(mutex_);
    const bool plugin_online = refresh_plugin_locked();
    BridgeSnapshot s = stored_;
    s.dcc_connected = dcc_connected_;
    s.studio_plugin_online = plugin_online;
    s.connected = dcc_connected_ && plugin_online;
    // The DCC link is reported first: without it the state is waiting for Zelvo Studio, whatever
    // the plugin does.
    s.connection_state = !dcc_connected_ ? CONNECTION_WAITING_FOR_ZELVO_STUDIO
                         : !plugin_online ? CONNECTION_WAITING_FOR_ROBLOX_STUDIO
                                          : CONNECTION_CONNECTED;
    return s;
}

bool BridgeMonitor::studio_plugin_online() {
    std::lock_guard lock(mutex_);
    return refresh_plugin_locked();
}

void BridgeMonitor::note_studio_plugin_poll() {
    std::lock_guard lock(mutex_);
    // Refreshes before recording the poll, so an expired earlier session logs its disconnection
    // before this poll logs a new connection.
    refresh_plugin_locked();
    plugin_last_seen_ = steady_();
    if (plugin_reported_) return;
    plugin_reported_ = true;
    record_locked("Roblox Studio plugin connected");
}

void BridgeMonitor::set_dcc_connected(bool connected) {
    std::lock_guard lock(mutex_);
    // Repeated calls with the same value log nothing.
    if (dcc_connected_ == connected) return;
    dcc_connected_ = connected;
    record_locked(connected ? "Zelvo Studio connected" : "Zelvo Studio disconnected");
}

void BridgeMonitor::set_window_present(bool present) {
    std::lock_guard lock(mutex_);
    window_present_ = present;
}

bool BridgeMonitor::window_present() {
    std::lock_guard lock(mutex_);
    return window_present_;
}

bool BridgeMonitor::request_focus() {
    std::lock_guard lock(mutex_);
    // A focus request is kept only while a window is present. consume_focus_request hands it out
    // once and then clears it.
    if (!window_present_) return false;
    focus_pending_ = true;
    return true;
}

bool BridgeMonitor::consume_focus_request() {
    std::lock_guard lock(mutex_);
    return std::exchange(focus_pending_, false);
}

void BridgeMonitor::set_server(const std::string& status, const std::optional<std::string>& error) {
    std::lock_guard lock(mutex_);
    stored_.server = status;
    stored_.error = error;
}

void BridgeMonitor::set_activity(const std::string& activity) {
    std::lock_guard lock(mutex_);
    stored_.activity = activity;
}

void BridgeMonitor::set_progress(double progress, const std::optional<std::string>& activity,
                                 const std::optional<std::string>& current_file) {
    std::lock_guard lock(mutex_);
    // NaN compares false both ways and would survive clamp: it counts as no progress.
    stored_.progress = progress >= 0.0 ? std::min(progress, 1.0) : 0.0;
    // An empty activity leaves the current one; an empty current_file is stored and clears it.
    if (activity && !activity->empty()) stored_.activity = *activity;
    if (current_file) stored_.current_file = *current_file;
}

bool BridgeMonitor::reset_import(const std::string& expected_file) {
    std::lock_guard lock(mutex_);
    // Resets only when the named file is the current one and its progress has reached 1.0.
    // Otherwise it returns false and leaves the state untouched.
    if (stored_.current_file != expected_file || stored_.progress < 1.0) return false;
    stored_.activity = "Idle";
    stored_.current_file.clear();
    stored_.progress = 0.0;
    return true;
}

std::vector<std::string> BridgeMonitor::events() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can read it while new events arrive.
    return {events_.begin(), events_.end()};
}

void BridgeMonitor::record(const std::string& message) {
    std::lock_guard lock(mutex_);
    record_locked(message);
}

void BridgeMonitor::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace zelvo
