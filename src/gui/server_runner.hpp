// The assembled bridge served on a background thread named "Bridge server", for the window.
#pragma once

#include "core/config.hpp"

#include <chrono>
#include <memory>

namespace zelvo {
class BridgeMonitor;
namespace localization {
class LocalizationStore;
}
}  // namespace zelvo

namespace zelvo::gui {

inline constexpr std::chrono::seconds SERVER_STOP_WAIT{5};

class ServerRunner {
public:
    // Assembles the bridge around the window's monitor and localization store (stores are opened and
    // legacy staged files moved here) and prepares, without starting, its thread.
    ServerRunner(const Settings& settings, std::shared_ptr<BridgeMonitor> monitor,
                 std::shared_ptr<localization::LocalizationStore> localization);
    ~ServerRunner();
    ServerRunner(const ServerRunner&) = delete;
    ServerRunner& operator=(const ServerRunner&) = delete;

    void start();
    // Asks the server to finish gracefully and waits for its thread at most `wait`; a thread still
    // running then is left to end with the process. Returns whether the thread ended.
    bool stop(std::chrono::milliseconds wait = SERVER_STOP_WAIT);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelvo::gui
