// What the machine's loopback offers, for tests that bind both address families.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zelvo::testing {

// Whether ::1 can be bound here (some containers have no IPv6 loopback).
inline bool ipv6_loopback_available() {
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    return !ec;
}

}  // namespace zelvo::testing
