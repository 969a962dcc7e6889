/*
 * Checks ports before the window starts its server. listening_ports resolves the probe host for
 * each distinct port and tries a TCP connect to each address, bounded by the timeout; the port
 * counts as occupied on the first success. is_bridge_status then decides from a /status answer
 * whether the occupant is this program.
 */
#include "gui/port_probe.hpp"

#include "support/json_text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

namespace zelvo::gui {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool accepts_connection(asio::io_context& io, const tcp::resolver::results_type& addresses,
                        std::chrono::milliseconds timeout) {
    for (const auto& entry : addresses) {
        tcp::socket socket(io);
        bool connected = false;
        // The handler writes the local flag by reference, so it must run before the socket and
        // flag leave scope.
        socket.async_connect(entry.endpoint(), [&](const boost::system::error_code& error) { connected = !error; });
        io.restart();
        // run_for returns when the handler has finished, which leaves the context stopped, or when
        // the timeout ends with the connect still pending.
        io.run_for(timeout);
        if (!io.stopped()) {
            boost::system::error_code ignored;
            // Closing cancels the pending connect, and run() lets its handler finish with an
            // error, so `connected` stays false; restart is needed before each run after the
            // context stopped.
            socket.close(ignored);
            io.restart();
            io.run();
        }
        if (connected) return true;
    }
    return false;
}

}  // namespace

std::string probe_host(std::string_view host) {
    if (host == "0.0.0.0") return "127.0.0.1";
    if (host == "::") return "::1";
    return std::string(host);
}

std::vector<int> listening_ports(std::string_view host, const std::vector<int>& ports,
                                 std::chrono::milliseconds timeout) {
    asio::io_context io;
    tcp::resolver resolver(io);
    std::vector<int> probed;
    std::vector<int> occupied;
    for (const int port : ports) {
        // Duplicates are probed once: {5331, 5331} makes one connection attempt.
        if (std::find(probed.begin(), probed.end(), port) != probed.end()) continue;
        probed.push_back(port);
        boost::system::error_code error;
        const auto addresses = resolver.resolve(probe_host(host), std::to_string(port), error);
        // A host that fails to resolve counts the port as free.
        if (!error && accepts_connection(io, addresses, timeout)) occupied.push_back(port);
    }
    return occupied;
}

std::string ports_text(const std::vector<int>& ports) {
    std::string text;
    for (const int port : ports) {
        if (!text.empty()) text += ", ";
        text += std::to_string(port);
    }
    return text;
}

bool is_bridge_status(const LocalAnswer& answer) {
    if (answer.status < 200 || answer.status >= 300) return false;
    try {
        const Json body = json_text::parse(answer.body);
        // find is used only on objects; any other JSON, like an unparsable body, is not a bridge.
        const auto bridge = body.is_object() ? body.find("bridge") : body.end();
        return body.is_object() && bridge != body.end() && *bridge == BRIDGE_IDENTITY;
    } catch (const json_text::JsonParseError&) {
        return false;
    }
}

}  // namespace zelvo::gui
