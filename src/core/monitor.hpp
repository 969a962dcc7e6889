// The live state shared by the server side and the window: server state, activity, progress, the DCC
// link and plugin liveness, a short event log and the window's focus request.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo {

// Connection states as text; CONNECTION_WAITING_FOR_ZELVO_STUDIO is the snapshot's starting value.
inline constexpr const char* CONNECTION_WAITING_FOR_ZELVO_STUDIO = "waiting_for_zelvo_studio";
inline constexpr const char* CONNECTION_WAITING_FOR_ROBLOX_STUDIO = "waiting_for_roblox_studio";
inline constexpr const char* CONNECTION_CONNECTED = "connected";
inline constexpr double STUDIO_PLUGIN_ONLINE_TTL_SECONDS = 4.0;
inline constexpr std::size_t MONITOR_EVENT_LIMIT = 100;

// A value copy of the live state. Its defaults are a server "starting", activity "Idle", no link,
// no plugin and zero progress.
struct BridgeSnapshot {
    std::string server = "starting";
    std::string activity = "Idle";
    std::optional<std::string> error;
    bool connected = false;
    std::string connection_state = CONNECTION_WAITING_FOR_ZELVO_STUDIO;
    bool dcc_connected = false;
    bool studio_plugin_online = false;
    std::string current_file;
    double progress = 0.0;
};

class BridgeMonitor {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    BridgeMonitor();
    // Lets the caller supply the steady and wall time as callables in place of the system clocks.
    BridgeMonitor(SteadyClock steady, WallClock wall);

    BridgeSnapshot snapshot();
    bool studio_plugin_online();
    void note_studio_plugin_poll();
    void set_dcc_connected(bool connected);
    void set_window_present(bool present);
    bool window_present();
    bool request_focus();
    bool consume_focus_request();
    void set_server(const std::string& status, const std::optional<std::string>& error = std::nullopt);
    void set_activity(const std::string& activity);
    void set_progress(double progress, const std::optional<std::string>& activity = std::nullopt,
                      const std::optional<std::string>& current_file = std::nullopt);
    bool reset_import(const std::string& expected_file);
    std::vector<std::string> events();
    void record(const std::string& message);
    void clear_events();

private:
    // Both run with the lock held.
    bool refresh_plugin_locked();
    void record_locked(const std::string& message);

    SteadyClock steady_;
    WallClock wall_;
    // Guards the fields below. The monitor is shared between the server side and the window, which
    // can reach it from different threads.
    std::mutex mutex_;
    // The state that snapshot builds on. Link and plugin liveness are also kept in their own
    // fields below.
    BridgeSnapshot stored_;
    std::deque<std::string> events_;
    bool dcc_connected_ = false;
    // A steady-clock time, so wall-clock changes do not move it; empty means no time has been
    // recorded.
    std::optional<std::chrono::steady_clock::time_point> plugin_last_seen_;
    bool plugin_reported_ = false;
    // Kept beside focus_pending_ so that focus requests can be related to whether a window exists.
    bool window_present_ = false;
    bool focus_pending_ = false;
};

}  // namespace zelvo
