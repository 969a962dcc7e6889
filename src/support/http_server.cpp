/*
 * Serves HTTP/1.x with Boost.Beast on an io_context. HttpServer::run drives Impl::serve, which
 * binds, runs startup, starts an accept loop that spawns one run_session coroutine per connection,
 * waits for stop, then drains the connections and runs shutdown. Each session reads one request at
 * a time, builds a Request, passes it to Router::handle and writes back the Response, keeping the
 * connection open while keep-alive holds. The Router runs the middleware in order, then matches
 * path segments to routes, and call_guarded turns exceptions into JSON error answers. serve and
 * the sessions share the sessions list and the stopping flag; stop() posts its change onto the
 * io_context.
 */
#include "support/http_server.hpp"

#include "support/status_error.hpp"
#include "support/task_group.hpp"
#include "support/tcp_listen.hpp"
#include "support/text.hpp"
#include "support/validation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <list>
#include <optional>
#include <tuple>

namespace zelvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations return (error_code, result) instead of throwing, so each step below checks
// its own errors.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_CHUNK = 4096;
constexpr std::size_t WRITE_SLICE_BYTES = std::size_t{1} << 20;
// After an error answer the rest of the request is read and dropped for this long, so that closing
// with unread bytes does not reset the connection before the client has read the answer.
constexpr auto LINGER = std::chrono::seconds(1);

// The catch clauses are tried in order and the first match decides: 422 with the validation body,
// the error's own status with its message, or a fixed 500.
Response error_response(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const RequestValidationError& e) {
        return json_response(e.body(), 422);
    } catch (const StatusError& e) {
        return detail_response(e.status_code(), e.message());
    } catch (...) {
        return detail_response(500, "Internal Server Error");
    }
}

// Catches anything the handler throws and turns it into an answer, so the awaitable always
// completes with a Response. The exception is captured inside the catch and converted after it.
asio::awaitable<Response> call_guarded(const Handler& handler, Request& request) {
    std::exception_ptr error;
    try {
        co_return co_await handler(request);
    } catch (...) {
        error = std::current_exception();
    }
    co_return error_response(error);
}

// An answer's body as buffers over `Response::body` and its shared parts, written as one buffer sequence
// so that no part is copied. The Response must outlive the write.
struct BufferSequenceBody {
    using value_type = std::vector<asio::const_buffer>;

    // Content-Length comes from the total length of all buffers in the list.
    static std::uint64_t size(const value_type& body) { return asio::buffer_size(body); }

    class writer {
    public:
        using const_buffers_type = value_type;

        template <bool isRequest, class Fields>
        writer(const bhttp::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(boost::system::error_code& ec) { ec = {}; }

        // Hands the serializer the whole buffer list in one call. false tells it no more body
        // follows, so it does not call get again.
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            return {{body_, false}};
        }

    private:
        // This refers to the message's buffer vector, and those buffers point into the Response.
        // Both must outlive the write.
        const value_type& body_;
    };
};

template <class Body>
asio::awaitable<boost::system::error_code> write_message(beast::tcp_stream& stream,
                                                         bhttp::response<Body>& message, const Response& response,
                                                         bool keep_alive, std::chrono::steady_clock::duration timeout) {
    // Copies the Response headers in order; insert keeps repeated names as separate fields.
    for (const auto& [name, value] : response.headers.fields()) message.insert(name, value);
    message.keep_alive(keep_alive);
    // Sets Content-Length from the body size before serializing.
    message.prepare_payload();
    // One deadline covers the whole write, all slices included.
    stream.expires_after(timeout);
    // At most WRITE_SLICE_BYTES per send: to a fast local reader one send of a large body copies tens of
    // megabytes at once, and the loop waits in the kernel meanwhile.
    bhttp::response_serializer<Body> serializer(message);
    serializer.limit(WRITE_SLICE_BYTES);
    auto [ec, n] = co_await bhttp::async_write(stream, serializer, use_tuple);
    co_return ec;
}

// "/a/b" gives ["a","b"], "/" gives [""] and "/a/" gives ["a",""]. A trailing slash therefore adds
// an empty segment, and "/a/" does not match a pattern "/a". Only one leading slash is dropped.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        const std::size_t slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

std::optional<std::string_view> param_name(std::string_view segment) {
    // Requires at least one character between the braces, so "{}" counts as a literal segment;
    // "{id}" yields "id".
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') return segment.substr(1, segment.size() - 2);
    return std::nullopt;
}

// The error answer for a request that could not be read, or nullopt when the connection just ended.
std::optional<Response> unreadable_request_answer(const boost::system::error_code& ec) {
    // The limit errors map to 431 and 413. bad_method serves only to obtain Beast's HTTP error
    // category; other errors from that category get 400. end_of_stream and partial_message mean
    // the client stopped sending, so there is no answer. Socket errors and timeouts are not in
    // that category and also give nullopt.
    if (ec == bhttp::error::header_limit) return detail_response(431, "Request header fields are too large.");
    if (ec == bhttp::error::body_limit) return detail_response(413, "Request body is too large.");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return detail_response(400, "Invalid HTTP request.");
    }
    return std::nullopt;
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler) {
    // Routes keep their order of addition, and dispatch tries them in that order, so the first
    // route that matches the path and the method wins.
    routes_.push_back({std::move(method), split_path(pattern), std::move(handler)});
}

void Router::use(Middleware middleware) {
    middleware_.push_back(std::move(middleware));
}

asio::awaitable<Response> Router::handle(Request& request) const {
    // The chain starts at middleware 0. Wrapping it in call_guarded also catches exceptions thrown
    // by middleware.
    const Handler chain = [this](Request& r) { return run_chain(0, r); };
    co_return co_await call_guarded(chain, request);
}

asio::awaitable<Response> Router::run_chain(std::size_t index, Request& request) const {
    // Once index passes the last middleware, dispatch runs the route. Each next captures index +
    // 1, so middleware i calling next runs middleware i + 1.
    if (index == middleware_.size()) co_return co_await dispatch(request);
    const Handler next = [this, index](Request& r) { return run_chain(index + 1, r); };
    co_return co_await middleware_[index](request, next);
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
    std::vector<std::string> segments = split_path(request.path);
    // Segments are decoded after splitting, so an encoded "%2F" stays inside its segment and does
    // not split it.
    for (std::string& segment : segments) segment = percent_decode(segment);

    std::string allowed;
    for (const Route& route : routes_) {
        // Segment counts must be equal; a parameter matches exactly one segment.
        if (route.segments.size() != segments.size()) continue;
        std::vector<std::pair<std::string, std::string>> params;
        bool matches = true;
        for (std::size_t i = 0; matches && i < segments.size(); ++i) {
            if (const auto name = param_name(route.segments[i])) {
                // An empty segment, e.g. in "/items//x", does not match a parameter.
                matches = !segments[i].empty();
                params.emplace_back(*name, segments[i]);
            } else {
                matches = route.segments[i] == segments[i];
            }
        }
        if (!matches) continue;
        if (route.method == request.method) {
            request.path_params = std::move(params);
            co_return co_await call_guarded(route.handler, request);
        }
        // The path matched but the method did not, so this route's method is collected for the
        // Allow header, e.g. "GET, DELETE".
        if (!allowed.empty()) allowed += ", ";
        allowed += route.method;
    }
    // No route matched the path at all.
    if (allowed.empty()) co_return detail_response(404, "Not Found");
    Response response = detail_response(405, "Method Not Allowed");
    response.headers.add("allow", allowed);
    co_return response;
}

struct HttpServer::Impl {
    // idle is true only while a session waits for the first bytes of its next request. That is the
    // only state in which serve cancels it at shutdown.
    struct Session {
        beast::tcp_stream stream;
        bool idle = false;
    };

    // The timer's expiry is the largest time point, so it never fires by itself; its wait ends
    // only when request_stop cancels it.
    Impl(asio::io_context& context, std::string host_name, std::uint16_t port_number, Router routes, Lifespan hooks,
         ServerOptions opts)
        : io(context),
          host(std::move(host_name)),
          port(port_number),
          router(std::move(routes)),
          lifespan(std::move(hooks)),
          options(opts),
          connections(context.get_executor()),
          stop_signal(context, std::chrono::steady_clock::time_point::max()) {}

    void request_stop() {
        // The flag is needed alongside cancel: cancelling a timer with no pending wait does
        // nothing, so serve checks stopping before it starts waiting.
        stopping = true;
        stop_signal.cancel();
    }

    static asio::awaitable<void> serve(std::shared_ptr<Impl> self);
    static asio::awaitable<void> run_session(std::shared_ptr<Impl> self, tcp::socket socket);
    asio::awaitable<boost::system::error_code> write(Session& session, Response response, unsigned version,
                                                     bool keep_alive) const;
    asio::awaitable<void> answer_and_linger(Session& session, Response response, unsigned version) const;

    asio::io_context& io;
    std::string host;
    std::uint16_t port;
    Router router;
    Lifespan lifespan;
    ServerOptions options;
    // Atomic because port() may be called from a thread other than the one driving the io_context.
    std::atomic<std::uint16_t> bound_port{0};
    std::optional<tcp::acceptor> acceptor;
    TaskGroup connections;
    // Points to the Session on each running session's coroutine frame; each session erases its own
    // entry when it ends.
    std::list<Session*> sessions;
    bool stopping = false;
    asio::steady_timer stop_signal;
};

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Impl> self) {
    // Binding happens inside the coroutine, so a bind error reaches run() through co_spawn's
    // completion handler.
    self->acceptor.emplace(listen_tcp(self->io.get_executor(), self->host, self->port));
    self->bound_port = self->acceptor->local_endpoint().port();
    if (self->lifespan.startup) {
        std::exception_ptr failure;
        try {
            co_await self->lifespan.startup();
        } catch (...) {
            failure = std::current_exception();
        }
        // A failed startup closes the acceptor before rethrowing, so no connection is served and
        // the shutdown hook never runs.
        if (failure) {
            self->acceptor->close();
            std::rethrow_exception(failure);
        }
    }

    // The accept loop and the sessions share one group, so shutting the group down covers both.
    self->connections.spawn(accept_connections(*self->acceptor, [self](tcp::socket socket) {
        self->connections.spawn(run_session(self, std::move(socket)));
    }));
    // Skips the wait when stop() ran first. Example: stop() before run() posts request_stop ahead
    // of serve's first step, so the flag is already set here.
    if (!self->stopping) co_await self->stop_signal.async_wait(use_tuple);

    boost::system::error_code ignored;
    // Closing the acceptor ends the accept loop; a close error is not reported.
    self->acceptor->close(ignored);
    for (Session* session : self->sessions) {
        // Only idle sessions are cancelled. A busy session finishes its current request, answers
        // with keep-alive off and then closes.
        if (session->idle) session->stream.cancel();
    }
    // TaskGroup::shutdown is given shutdown_grace for the accept loop and the sessions.
    co_await self->connections.shutdown(self->options.shutdown_grace);

    // Runs only after the connection group's shutdown has returned.
    if (self->lifespan.shutdown) co_await self->lifespan.shutdown();
}

asio::awaitable<void> HttpServer::Impl::run_session(std::shared_ptr<Impl> self, tcp::socket socket) {
    boost::system::error_code ec;
    // Fails if the peer has already gone. The error is ignored and peer stays a default endpoint,
    // so peer_address becomes the unspecified IPv4 address.
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    Session session{beast::tcp_stream(std::move(socket))};
    // Registers the session so serve can cancel it while it is idle. Unregister erases the entry
    // on every exit, including exceptions and cancellation.
    const auto registration = self->sessions.insert(self->sessions.end(), &session);
    struct Unregister {
        Impl& impl;
        std::list<Session*>::iterator it;
        ~Unregister() { impl.sessions.erase(it); }
    } unregister{*self, registration};

    const auto timeout = self->options.io_timeout;
    beast::flat_buffer buffer;
    for (;;) {
        // Only waits when nothing is buffered. Pipelined bytes left over from the previous request
        // are parsed right away.
        if (buffer.size() == 0) {
            // Idle between requests: stop() may close the connection here.
            if (self->stopping) break;
            session.idle = true;
            session.stream.expires_after(timeout);
            auto [read_ec, n] = co_await session.stream.async_read_some(buffer.prepare(READ_CHUNK), use_tuple);
            session.idle = false;
            // This covers a timeout, cancellation by serve and the peer closing the connection.
            if (read_ec) break;
            buffer.commit(n);
        }

        // A Beast parser handles one message, so each request gets a new one with the configured
        // limits.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(self->options.header_limit));
        parser.body_limit(self->options.body_limit);
        session.stream.expires_after(timeout);
        auto [head_ec, head_n] = co_await bhttp::async_read_header(session.stream, buffer, parser, use_tuple);
        // Reached when the header is read but a body is still expected. A request with no body is
        // already done and skips this block.
        if (!head_ec && !parser.is_done()) {
            // A missing Expect header reads as empty and does not match.
            if (text::ascii_iequals(parser.get()[bhttp::field::expect], "100-continue")) {
                bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
                session.stream.expires_after(timeout);
                auto [continue_ec, continue_n] = co_await bhttp::async_write(session.stream, go_on, use_tuple);
                if (continue_ec) break;
            }
            session.stream.expires_after(timeout);
            // Continues the same parser through the body; its result replaces the header-read
            // result.
            std::tie(head_ec, head_n) = co_await bhttp::async_read(session.stream, buffer, parser, use_tuple);
        }
        if (head_ec) {
            if (auto answer = unreadable_request_answer(head_ec)) {
                // 11 is HTTP/1.1 in Beast's major*10+minor form, used because the request's
                // version may not be known.
                co_await self->answer_and_linger(session, std::move(*answer), 11);
            }
            // Any read error ends the session, whether or not it was answered.
            break;
        }

        auto& message = parser.get();
        Request request = make_request(std::string(message.method_string()), std::string(message.target()));
        // Headers are copied in arrival order, duplicates included.
        for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
        request.body = std::move(message.body());
        request.peer_address = peer.address().to_string();

        Response response = co_await self->router.handle(request);
        // After stop, the answer carries keep-alive off and the loop ends once it is written.
        const bool keep_alive = message.keep_alive() && !self->stopping;
        const auto write_ec = co_await self->write(session, std::move(response), message.version(), keep_alive);
        if (write_ec || !keep_alive) break;
    }
    // Only the send side is closed; ec is reused and not checked.
    session.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<boost::system::error_code> HttpServer::Impl::write(Session& session, Response response,
                                                                    unsigned version, bool keep_alive) const {
    const auto status = static_cast<bhttp::status>(response.status);
    // Without shared parts the string body is moved into the message. Otherwise the message holds
    // buffers over response, which lives in this frame until the write completes.
    if (response.body_parts.empty()) {
        bhttp::response<bhttp::string_body> message{status, version};
        message.body() = std::move(response.body);
        co_return co_await write_message(session.stream, message, response, keep_alive, options.io_timeout);
    }
    bhttp::response<BufferSequenceBody> message{status, version};
    // One buffer for body, which goes first on the wire even when empty, plus one per part.
    message.body().reserve(1 + response.body_parts.size());
    message.body().push_back(asio::buffer(response.body));
    for (const auto& part : response.body_parts) message.body().push_back(asio::buffer(*part));
    co_return co_await write_message(session.stream, message, response, keep_alive, options.io_timeout);
}

asio::awaitable<void> HttpServer::Impl::answer_and_linger(Session& session, Response response,
                                                          unsigned version) const {
    // Keep-alive is off so the answer says the connection closes.
    const auto write_ec = co_await write(session, std::move(response), version, false);
    if (write_ec) co_return;
    boost::system::error_code ec;
    // Closes the sending side so the client sees the answer end, then reads and drops whatever it
    // still sends, for up to LINGER.
    session.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    session.stream.expires_after(LINGER);
    std::array<char, READ_CHUNK> scratch;
    for (;;) {
        // Stops at the first error: the LINGER deadline, the client closing or a socket failure.
        auto [read_ec, n] = co_await session.stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (read_ec) co_return;
    }
}

HttpServer::HttpServer(asio::io_context& io, std::string host, std::uint16_t port, Router router, Lifespan lifespan,
                       ServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(host), port, std::move(router), std::move(lifespan), options)) {}

HttpServer::~HttpServer() = default;

void HttpServer::run() {
    // Shared with the completion handler, which outlives this call if the io_context is stopped early.
    auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    // The handler stores the exception pointer, null on success, and that ends the loop below.
    asio::co_spawn(impl_->io, Impl::serve(impl_), [outcome](std::exception_ptr error) { *outcome = error; });
    // Needed when the io_context has run out before; otherwise run_one would return 0 at once.
    if (impl_->io.stopped()) impl_->io.restart();
    // Runs one handler at a time until serve completes, or until the io_context has no work or is
    // stopped.
    while (!*outcome && impl_->io.run_one() > 0) {
    }
    // If the loop ended before serve completed, outcome is empty and nothing is rethrown.
    if (*outcome && **outcome) std::rethrow_exception(**outcome);
}

void HttpServer::stop() {
    // Posting makes request_stop run on the io_context. The captured shared_ptr keeps Impl alive
    // until it runs.
    asio::post(impl_->io, [impl = impl_] { impl->request_stop(); });
}

std::uint16_t HttpServer::port() const noexcept {
    // An atomic load; 0 until serve has bound the acceptor.
    return impl_->bound_port;
}

}  // namespace zelvo::http
