#include "support/tcp_listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace zelvo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void fail(const boost::system::error_code& ec, const std::string& what) {
    throw std::system_error(ec, what);
}

// Asio's descriptors are inherited by child processes (a browser or Roblox Studio we launch), which
// would keep the port listening, or a connection open, after we have closed it.
template <class Socket>
void keep_from_children([[maybe_unused]] Socket& socket) {
#ifndef _WIN32
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
}

// "127.0.0.1:5331", "[::1]:60690"
std::string endpoint_text(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

tcp::acceptor listen_tcp(const asio::any_io_executor& executor, std::string_view host, std::uint16_t port) {
    const tcp protocol = host.find(':') != std::string_view::npos ? tcp::v6() : tcp::v4();
    boost::system::error_code ec;
    tcp::resolver resolver(executor);
    const auto results = resolver.resolve(protocol, host, std::to_string(port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        fail(ec ? ec : asio::error::host_not_found, "Could not resolve " + std::string(host));
    }
    const tcp::endpoint endpoint = results.begin()->endpoint();

    tcp::acceptor acceptor(executor);
    const std::string where = "Could not listen on " + endpoint_text(endpoint);
    if (acceptor.open(endpoint.protocol(), ec)) fail(ec, where);
    keep_from_children(acceptor);
#ifndef _WIN32
    // Lets a restarted bridge bind while old connections sit in TIME_WAIT. On Windows the same option
    // would let another process take over a port in use, so it stays off there.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) fail(ec, where);
#endif
    if (endpoint.address().is_v6() && acceptor.set_option(asio::ip::v6_only(true), ec)) fail(ec, where);
    if (acceptor.bind(endpoint, ec)) fail(ec, where);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) fail(ec, where);
    return acceptor;
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> on_accept) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning on the same failure.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        keep_from_children(socket);
        on_accept(std::move(socket));
    }
}

}  // namespace zelvo
