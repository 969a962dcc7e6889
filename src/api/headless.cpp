/*
 * Runs the bridge as a bare HTTP API: it checks the port, builds a server on a one-thread
 * io_context, prints the address from the startup hook, and stops the server on SIGINT or SIGTERM.
 * Returns 1 for a bad port or a run that throws, else 0.
 */
#include "api/headless.hpp"

#include "support/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace zelvo {
namespace {

std::string http_address(const std::string& host, unsigned port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

int run_headless(const Settings& settings) {
    namespace asio = boost::asio;
    asio::io_context io(1);
    http::Router router;

    // Filled in only after the server is constructed, because the startup hook is built before the
    // server and reads the port through this pointer.
    http::HttpServer* running = nullptr;
    http::Lifespan lifespan;
    lifespan.startup = [&]() -> asio::awaitable<void> {
        std::cout << "Zelvo Roblox Bridge " << PACKAGE_VERSION << ": HTTP API on "
                  << http_address(settings.host, running->port()) << std::endl;
        co_return;
    };

    if (settings.port < 0 || settings.port > 65535) {
        std::cerr << "zelvo-roblox-bridge: error: BRIDGE_PORT " << settings.port << " is not a TCP port." << std::endl;
        return 1;
    }
    http::HttpServer server(io, settings.host, static_cast<std::uint16_t>(settings.port), std::move(router),
                            std::move(lifespan));
    running = &server;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) server.stop();
    });
    try {
        server.run();
    } catch (const std::exception& e) {
        std::cerr << "zelvo-roblox-bridge: error: cannot serve on " << http_address(settings.host, settings.port)
                  << ": " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace zelvo
