#include "support/websocket_listener.hpp"

#include "support/task_group.hpp"
#include "support/tcp_listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <limits>
#include <list>

namespace zelvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t UPGRADE_HEADER_LIMIT = 16 * 1024;
// Reading the upgrade request, and the closing handshake, may take this long.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
// A connection that shows no sign of life for this long is dropped; a ping goes out half way.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(40);

// A received message's ByteBuffer as the dynamic buffer Beast reads into, so that the payload goes
// straight into storage that is not zero-filled first.
class MessageBuffer {
public:
    using const_buffers_type = asio::const_buffer;
    using mutable_buffers_type = asio::mutable_buffer;

    explicit MessageBuffer(ByteBuffer& bytes) : bytes_(&bytes) {}

    std::size_t size() const noexcept { return bytes_->size(); }
    // The size limit is the stream's read_message_max, which also closes with 1009.
    std::size_t max_size() const noexcept { return std::numeric_limits<std::size_t>::max(); }
    std::size_t capacity() const noexcept { return bytes_->capacity(); }
    const_buffers_type data() const noexcept { return {bytes_->data(), bytes_->size()}; }
    mutable_buffers_type prepare(std::size_t count) { return {bytes_->prepare(count), count}; }
    void commit(std::size_t count) noexcept { bytes_->commit(count); }
    void consume(std::size_t count) noexcept { bytes_->drop_front(count); }

private:
    ByteBuffer* bytes_;
};

}  // namespace

struct WebSocketConnection::Impl {
    struct Outgoing {
        Outgoing(std::string message, const asio::any_io_executor& executor)
            : text(std::move(message)), written(executor, asio::steady_timer::time_point::max()) {}
        std::string text;
        asio::steady_timer written;  // cancelled once the message is out or has failed
        bool finished = false;
        bool failed = false;
    };

    explicit Impl(beast::tcp_stream stream)
        : ws(std::move(stream)), wake(ws.get_executor(), asio::steady_timer::time_point::max()) {}

    void request_close() {
        close_requested = true;
        wake.cancel();
    }

    static void finish(Outgoing& item, bool failed) {
        item.finished = true;
        item.failed = failed;
        item.written.cancel();
    }

    // The one coroutine that writes: queued messages in order, then the closing handshake.
    asio::awaitable<void> run_writer() {
        ws.text(true);
        for (;;) {
            if (!queue.empty() && !closed) {
                const std::shared_ptr<Outgoing> item = queue.front();
                auto [ec, n] = co_await ws.async_write(asio::buffer(item->text), use_tuple);
                queue.pop_front();
                if (ec) closed = true;
                finish(*item, static_cast<bool>(ec));
                continue;
            }
            if (!closed && close_requested) {
                co_await ws.async_close(websocket::close_code::normal, use_tuple);
                closed = true;
            }
            if (closed) {
                for (const auto& item : queue) finish(*item, true);
                queue.clear();
                co_return;
            }
            co_await wake.async_wait(use_tuple);
        }
    }

    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;  // the writer sleeps on it; cancel() wakes it
    std::deque<std::shared_ptr<Outgoing>> queue;
    bool close_requested = false;
    bool closed = false;  // nothing more goes out or comes in
};

asio::awaitable<void> WebSocketConnection::receive(WebSocketMessage& message) {
    message.kind = WebSocketMessage::Kind::closed;
    message.data.clear();
    if (impl_.closed) co_return;
    MessageBuffer buffer(message.data);
    auto [ec, n] = co_await impl_.ws.async_read(buffer, use_tuple);
    if (ec) {
        // Closed by either side, failed, or over the size limit (Beast then closes with 1009).
        impl_.closed = true;
        impl_.wake.cancel();
        message.data.clear();
        co_return;
    }
    message.kind = impl_.ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
}

asio::awaitable<void> WebSocketConnection::send_text(std::string text) {
    if (impl_.closed || impl_.close_requested) throw WebSocketClosed();
    auto item = std::make_shared<Impl::Outgoing>(std::move(text), impl_.ws.get_executor());
    impl_.queue.push_back(item);
    impl_.wake.cancel();
    while (!item->finished) co_await item->written.async_wait(use_tuple);
    if (item->failed) throw WebSocketClosed();
}

void WebSocketConnection::close() {
    impl_.request_close();
}

struct WebSocketListener::State {
    State(asio::any_io_executor ex, WebSocketHandler on_connection)
        : executor(ex), handler(std::move(on_connection)), tasks(ex) {}

    // One connection from accept to end.
    static asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket);

    asio::any_io_executor executor;
    WebSocketHandler handler;
    WebSocketOptions options;
    std::vector<tcp::acceptor> acceptors;
    TaskGroup tasks;  // accept loops and connections
    // How to end each live connection: cancel its upgrade read, later start its closing handshake.
    std::list<std::function<void()>> closers;
    bool closing = false;
};

namespace {

// Answers a refused upgrade request and ends the connection.
asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, bhttp::status status, std::string text) {
    bhttp::response<bhttp::string_body> response{status, version};
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(text);
    response.keep_alive(false);
    response.prepare_payload();
    stream.expires_after(HANDSHAKE_TIMEOUT);
    co_await bhttp::async_write(stream, response, use_tuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> WebSocketListener::State::serve(std::shared_ptr<State> state, tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;

    beast::tcp_stream stream(std::move(socket));
    const auto closer = state->closers.insert(state->closers.end(), [&stream] { stream.cancel(); });
    struct Unregister {
        State& state;
        std::list<std::function<void()>>::iterator it;
        ~Unregister() { state.closers.erase(it); }
    } unregister{*state, closer};

    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(UPGRADE_HEADER_LIMIT);
    stream.expires_after(HANDSHAKE_TIMEOUT);
    auto [read_ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    if (read_ec || state->closing) co_return;

    const auto& request = parser.get();
    if (!websocket::is_upgrade(request)) {
        co_await refuse(stream, request.version(), bhttp::status::upgrade_required, "WebSocket connections only.\n");
        co_return;
    }
    // Several Origin headers cannot be judged, and an empty one is still an Origin.
    const std::size_t origins = request.count(bhttp::field::origin);
    if (origins > 1) {
        co_await refuse(stream, request.version(), bhttp::status::bad_request, "Several Origin headers.\n");
        co_return;
    }
    const std::optional<std::string_view> origin =
        origins == 1 ? std::optional<std::string_view>(request[bhttp::field::origin]) : std::nullopt;
    if (state->options.origin_allowed && !state->options.origin_allowed(origin)) {
        co_await refuse(stream, request.version(), bhttp::status::forbidden, "Origin not allowed.\n");
        co_return;
    }

    stream.expires_never();
    WebSocketConnection::Impl impl(std::move(stream));
    *closer = [&impl] { impl.request_close(); };
    impl.ws.set_option(websocket::stream_base::timeout{HANDSHAKE_TIMEOUT, IDLE_TIMEOUT, true});
    impl.ws.read_message_max(state->options.max_message_bytes);
    auto [accept_ec] = co_await impl.ws.async_accept(request, use_tuple);
    if (accept_ec) co_return;
    if (state->closing) impl.request_close();

    WebSocketConnection connection(impl);
    const auto run_handler = [&]() -> asio::awaitable<void> {
        try {
            co_await state->handler(connection);
        } catch (...) {
            // A handler that fails ends its connection like one that returns.
        }
        impl.request_close();
    };
    co_await (run_handler() && impl.run_writer());
}

WebSocketListener::WebSocketListener(asio::any_io_executor executor, WebSocketHandler handler)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler))) {}

WebSocketListener::~WebSocketListener() = default;

void WebSocketListener::open(WebSocketOptions options) {
    std::vector<tcp::acceptor> acceptors;
    std::uint16_t port = options.port;
    for (const std::string& host : options.hosts) {
        acceptors.push_back(listen_tcp(state_->executor, host, port));
        // With port 0 every further host takes the port the first one got.
        port = acceptors.back().local_endpoint().port();
    }
    state_->options = std::move(options);
    state_->acceptors = std::move(acceptors);
    for (tcp::acceptor& acceptor : state_->acceptors) {
        state_->tasks.spawn(accept_connections(acceptor, [state = state_](tcp::socket socket) {
            state->tasks.spawn(State::serve(state, std::move(socket)));
        }));
    }
}

std::uint16_t WebSocketListener::port() const noexcept {
    if (state_->acceptors.empty()) return 0;
    boost::system::error_code ec;
    return state_->acceptors.front().local_endpoint(ec).port();
}

asio::awaitable<void> WebSocketListener::close() {
    state_->closing = true;
    boost::system::error_code ignored;
    for (tcp::acceptor& acceptor : state_->acceptors) acceptor.close(ignored);
    for (const auto& close_connection : state_->closers) close_connection();
    co_await state_->tasks.wait();
}

}  // namespace zelvo
