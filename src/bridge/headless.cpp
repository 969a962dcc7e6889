/*
 * Runs the bridge in the foreground on a single-threaded event loop. It checks both ports,
 * assembles the bridge, wraps its start-up to print the listening addresses, and then serves until
 * a stop. StopSignals turns SIGINT and SIGTERM into a stop through the server and the app's
 * running imports. Meanwhile a coroutine polls the monitor's event log every 100 ms, and EventEcho
 * prints only the entries not yet shown. After server.run returns or throws, the echo timer and
 * signal wait are cancelled and one last echo prints what was logged during shut-down.
 */
#include "bridge/headless.hpp"

#include "bridge/assembly.hpp"
#include "build_info.hpp"
#include "core/monitor.hpp"
#include "support/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace zelvo {
namespace {

namespace asio = boost::asio;

constexpr auto EVENT_ECHO_INTERVAL = std::chrono::milliseconds(100);
constexpr const char* PROGRAM = "zelvo-roblox-bridge";

std::string address(std::string_view scheme, const std::string& host, unsigned port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return std::string(scheme) + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Prints the event-log entries that appeared since the last call.
class EventEcho {
public:
    explicit EventEcho(BridgeMonitor& monitor) : monitor_(monitor) {}

    // Copies the whole log, prints from where the new entries begin and keeps the copy as the next
    // baseline. Example: seen [a,b,c] and current [b,c,d] give first 2, so only d is printed.
    // Flushes only when something was printed.
    void print_new() {
        std::vector<std::string> current = monitor_.events();
        const std::size_t first = _first_new_event(seen_, current);
        for (std::size_t i = first; i < current.size(); ++i) std::cout << current[i] << '\n';
        if (first < current.size()) std::cout.flush();
        seen_ = std::move(current);
    }

private:
    BridgeMonitor& monitor_;
    std::vector<std::string> seen_;
};

// Ctrl-C stops the bridge once its running imports have finished (an import may wait up to two minutes
// for Roblox Studio), and says what it waits for; a second Ctrl-C, or SIGTERM at any time, stops at once.
class StopSignals {
public:
    StopSignals(asio::io_context& io, http::HttpServer& server, bridge::BridgeApp& app)
        : signals_(io, SIGINT, SIGTERM), server_(server), app_(app) {}

    void listen() {
        // The handler re-arms the wait after each signal, so a second Ctrl-C is also caught. A
        // failed wait, such as one cancelled by cancel(), returns without re-arming and ends the
        // chain.
        signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            stop(signal);
            listen();
        });
    }
    void cancel() { signals_.cancel(); }

private:
    // A first SIGINT with imports running only announces the wait, then stops the server. SIGTERM,
    // or any signal after the first, ends the imports at once. server_.stop is called only on the
    // first signal.
    void stop(int signal) {
        const std::vector<std::string> imports = app_.running_imports();
        if (stopping_ || signal == SIGTERM) {
            if (!imports.empty()) std::cout << "Stopping now; unfinished imports keep their staged copies." << std::endl;
            app_.stop_imports();
        } else if (!imports.empty()) {
            std::cout << "Stopping once " << describe(imports) << " finished. Press Ctrl-C again to stop now; staged "
                      << "copies are kept." << std::endl;
        }
        if (!stopping_) server_.stop();
        stopping_ = true;
    }

    // "the running import (a.glb) has" or "2 running imports (a.glb, b.fbx) have".
    static std::string describe(const std::vector<std::string>& imports) {
        std::string names;
        // The separator goes only between names, so ["a.glb", "b.fbx"] gives "a.glb, b.fbx".
        for (const std::string& name : imports) names += (names.empty() ? "" : ", ") + name;
        if (imports.size() == 1) return "the running import (" + names + ") has";
        return std::to_string(imports.size()) + " running imports (" + names + ") have";
    }

    asio::signal_set signals_;
    http::HttpServer& server_;
    bridge::BridgeApp& app_;
    bool stopping_ = false;
};

// Prints before the first wait, so entries already logged appear at once. Any wait error,
// including cancellation of the timer, ends the loop.
asio::awaitable<void> echo_events(EventEcho& echo, asio::steady_timer& timer) {
    for (;;) {
        echo.print_new();
        timer.expires_after(EVENT_ECHO_INTERVAL);
        const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace

// Tries the longest possible overlap first and shrinks it, so repeated entries cannot make it pick
// a shorter match. The returned count equals the index of the first new entry. Unchanged logs
// return current.size(), so nothing is printed, and no overlap at all returns 0, so everything is
// printed.
std::size_t _first_new_event(const std::vector<std::string>& previous, const std::vector<std::string>& current) {
    for (std::size_t kept = std::min(previous.size(), current.size()); kept > 0; --kept) {
        if (std::equal(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(kept),
                       previous.end() - static_cast<std::ptrdiff_t>(kept))) {
            return kept;
        }
    }
    return 0;
}

int run_headless(const Settings& settings) {
    // Both ports are range-checked before anything else because the later cast to std::uint16_t
    // would wrap a value such as 70000 silently.
    if (settings.port < 0 || settings.port > 65535) {
        std::cerr << PROGRAM << ": error: BRIDGE_PORT " << settings.port << " is not a TCP port." << std::endl;
        return 1;
    }
    if (settings.dcc_port < 0 || settings.dcc_port > 65535) {
        std::cerr << PROGRAM << ": error: BRIDGE_DCC_PORT " << settings.dcc_port << " is not a TCP port." << std::endl;
        return 1;
    }

    // The concurrency hint 1 matches the single thread that calls server.run.
    asio::io_context io(1);
    std::unique_ptr<bridge::BridgeApp> app;
    try {
        bridge::AppParts parts;
        parts.settings = settings;
        app = bridge::create_app(io, std::move(parts));
    } catch (const std::exception& e) {
        std::cerr << PROGRAM << ": error: cannot assemble the bridge: " << e.what() << std::endl;
        return 1;
    }

    // The wrapped start-up needs the server's own port, but the server can only be built after the
    // lifespan is moved into it. The pointer is therefore filled in after construction, before run
    // calls start-up.
    http::HttpServer* running = nullptr;
    http::Lifespan lifespan = app->lifespan();
    // Prints only after the original start-up has returned. If opening the DCC listener throws, no
    // addresses are printed.
    lifespan.startup = [&, startup = std::move(lifespan.startup)]() -> asio::awaitable<void> {
        co_await startup();
        std::cout << bridge::APP_TITLE << " " << build_info::PACKAGE_VERSION << ": HTTP API on "
                  << address("http", settings.host, running->port()) << ", DCC link on "
                  << address("ws", settings.host, app->dcc_port()) << std::endl;
    };
    http::HttpServer server(io, settings.host, static_cast<std::uint16_t>(settings.port), app->router(),
                            std::move(lifespan));
    running = &server;

    StopSignals signals(io, server, *app);
    signals.listen();
    EventEcho echo(app->monitor());
    asio::steady_timer echo_timer(io);
    asio::co_spawn(io, echo_events(echo, echo_timer), asio::detached);

    int status = 0;
    try {
        server.run();
    } catch (const std::exception& e) {
        // The lifespan sets the server state to "error" when the DCC listener cannot open. That
        // case reports the DCC address with the monitor's message, falling back to the exception
        // text; every other failure is blamed on the HTTP address.
        const BridgeSnapshot state = app->monitor().snapshot();
        if (state.server == "error") {
            std::cerr << PROGRAM << ": error: cannot open the DCC link on "
                      << address("ws", settings.host, static_cast<unsigned>(settings.dcc_port)) << ": "
                      << state.error.value_or(e.what()) << std::endl;
        } else {
            std::cerr << PROGRAM << ": error: cannot serve on "
                      << address("http", settings.host, static_cast<unsigned>(settings.port)) << ": " << e.what()
                      << std::endl;
        }
        status = 1;
    }
    // Cancels the pending waits so that nothing still refers to the locals of this frame. The
    // final print_new shows events recorded during shut-down, such as a disconnection.
    echo_timer.cancel();
    signals.cancel();
    echo.print_new();
    return status;
}

}  // namespace zelvo
