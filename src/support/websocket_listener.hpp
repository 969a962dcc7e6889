// The local WebSocket endpoint: listens on several hosts, admits upgrade requests by their Origin and
// runs one handler coroutine per connection until the listener closes.
#pragma once

#include "support/byte_buffer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

struct WebSocketMessage {
    enum class Kind { text, binary, closed };
    Kind kind = Kind::closed;
    ByteBuffer data;  // the payload bytes; empty for `closed`
};

// Sending on a connection that has closed or failed.
class WebSocketClosed : public std::runtime_error {
public:
    WebSocketClosed() : std::runtime_error("The WebSocket connection is closed.") {}
};

class WebSocketConnection {
public:
    struct Impl;
    explicit WebSocketConnection(Impl& impl) : impl_(impl) {}

    // Reads the next message into `message`, in its buffer's storage when that is large enough; its kind
    // is `closed` once the peer closed, the connection failed, a message exceeded the size limit or the
    // listener is closing. Only the handler reads.
    boost::asio::awaitable<void> receive(WebSocketMessage& message);

    // Queues one text message and returns once it has been written. Any number of coroutines may send;
    // messages go out whole and in the order of the calls. Throws WebSocketClosed when it cannot go out.
    boost::asio::awaitable<void> send_text(std::string text);

    // Starts the closing handshake after the queued messages; receive() then reports `closed`.
    void close();

private:
    Impl& impl_;
};

// Admits an upgrade request by its Origin: nullopt when the request has none; a request with several
// Origin headers is refused before the predicate is asked.
using OriginPredicate = std::function<bool(std::optional<std::string_view> origin)>;
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocketConnection&)>;

struct WebSocketOptions {
    std::vector<std::string> hosts;  // each bound separately; "::1" and other hosts with ":" as IPv6
    std::uint16_t port = 0;
    std::size_t max_message_bytes = 1024 * 1024;
    OriginPredicate origin_allowed;  // empty: every request is admitted
};

class WebSocketListener {
public:
    WebSocketListener(boost::asio::any_io_executor executor, WebSocketHandler handler);
    ~WebSocketListener();
    WebSocketListener(const WebSocketListener&) = delete;
    WebSocketListener& operator=(const WebSocketListener&) = delete;

    // Binds every host and starts accepting; any request path is served. Throws std::system_error
    // carrying the OS text when one host cannot be bound, after releasing the ones already bound.
    void open(WebSocketOptions options);

    // The bound port (useful with port 0); 0 before open().
    std::uint16_t port() const noexcept;

    // Stops accepting, closes every connection and returns once every handler has returned.
    boost::asio::awaitable<void> close();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelvo
