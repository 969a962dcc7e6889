#include "gui/server_runner.hpp"

#include "bridge/assembly.hpp"
#include "core/monitor.hpp"
#include "platform/desktop_process.hpp"
#include "support/http_server.hpp"

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace zelvo::gui {

struct ServerRunner::State {
    boost::asio::io_context io{1};
    std::unique_ptr<bridge::BridgeApp> app;
    std::unique_ptr<http::HttpServer> server;
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool started = false;
    bool ended = false;

    void serve() {
        platform::set_current_thread_name("Bridge server");
        try {
            server->run();
        } catch (const std::exception& e) {
            // A port taken after the probe fails before the start-up: the window then shows the bridge
            // down. A failed DCC listener has already set "error" with its own text.
            BridgeMonitor& monitor = app->monitor();
            const std::string state = monitor.snapshot().server;
            if (state == "starting" || state == "running") monitor.set_server("error", e.what());
        }
        const std::lock_guard lock(mutex);
        ended = true;
        ended_signal.notify_all();
    }
};

ServerRunner::ServerRunner(const Settings& settings, std::shared_ptr<BridgeMonitor> monitor,
                           std::shared_ptr<localization::LocalizationStore> localization)
    : state_(std::make_shared<State>()) {
    bridge::AppParts parts;
    parts.settings = settings;
    parts.monitor = std::move(monitor);
    parts.localization = std::move(localization);
    state_->app = bridge::create_app(state_->io, std::move(parts));
    state_->server = std::make_unique<http::HttpServer>(state_->io, settings.host,
                                                        static_cast<std::uint16_t>(settings.port),
                                                        state_->app->router(), state_->app->lifespan());
}

ServerRunner::~ServerRunner() { stop(); }

void ServerRunner::start() {
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->started) return;
        state_->started = true;
    }
    // The thread shares the state, so a server that will not stop cannot outlive what it uses.
    std::thread([state = state_] { state->serve(); }).detach();
}

bool ServerRunner::stop(std::chrono::milliseconds wait) {
    state_->server->stop();
    std::unique_lock lock(state_->mutex);
    if (!state_->started) return true;
    return state_->ended_signal.wait_for(lock, wait, [&] { return state_->ended; });
}

}  // namespace zelvo::gui
