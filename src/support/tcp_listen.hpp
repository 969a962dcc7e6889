// Listening sockets for the local servers: resolve the host, bind, listen (or fail with the OS text),
// accept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelvo {

// Binds host:port and listens. A host containing ":" is resolved as IPv6 (and bound IPv6-only),
// any other as IPv4, so "localhost" means 127.0.0.1. Throws std::system_error whose text names the
// address and carries the operating system's message.
boost::asio::ip::tcp::acceptor listen_tcp(const boost::asio::any_io_executor& executor, std::string_view host,
                                          std::uint16_t port);

// Hands every accepted connection to `on_accept` until the acceptor is closed.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::function<void(boost::asio::ip::tcp::socket)> on_accept);

}  // namespace zelvo
