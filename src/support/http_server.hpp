// The local HTTP server: a router of (method, path pattern) to coroutine handlers with a middleware
// chain and the JSON error answers, served over keep-alive connections on the event loop.
#pragma once

#include "support/http_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zelvo::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A middleware either answers by itself or calls `next` (the rest of the chain and the route) and may
// amend what it returns. It sees every request, also those no route matches (e.g. preflight OPTIONS).
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

class Router {
public:
    // `pattern` is an absolute path whose segments are literal or a whole "{name}" segment, which
    // matches any non-empty segment and is handed to the route percent-decoded.
    void add(std::string method, std::string_view pattern, Handler handler);
    // Middleware added first runs outermost.
    void use(Middleware middleware);

    // Runs the middleware chain and the matching route; never throws. No route for the path gives
    // 404, a route for the path but not the method 405 with an Allow header. An exception escaping a
    // route or middleware becomes an answer: RequestValidationError 422 with its detail list,
    // BridgeError its status with {"detail": message}, anything else 500 with a fixed text.
    boost::asio::awaitable<Response> handle(Request& request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };

    boost::asio::awaitable<Response> run_chain(std::size_t index, Request& request) const;
    boost::asio::awaitable<Response> dispatch(Request& request) const;

    std::vector<Route> routes_;
    std::vector<Middleware> middleware_;
};

// The application's start-up and shut-down. A failing startup aborts the start; shutdown runs after
// the last connection has ended, only when startup succeeded.
struct Lifespan {
    std::function<boost::asio::awaitable<void>()> startup;
    std::function<boost::asio::awaitable<void>()> shutdown;
};

struct ServerOptions {
    std::size_t header_limit = 16 * 1024;
    std::size_t body_limit = 1024 * 1024;
    // Re-armed before each read and write: an idle keep-alive connection, a slow request or a stalled
    // reader is dropped after this long.
    std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(15);
    // How long requests in progress may run on after stop() before they are cancelled.
    std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(5);
};

class HttpServer {
public:
    HttpServer(boost::asio::io_context& io, std::string host, std::uint16_t port, Router router,
               Lifespan lifespan = {}, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (a name such as "localhost" is resolved; a host with ":" is IPv6), runs startup, serves
    // until stop(), lets requests in progress finish, runs shutdown and returns. Drives the
    // io_context on the calling thread meanwhile. Throws std::system_error carrying the OS text when
    // the address cannot be bound, and whatever startup throws.
    void run();

    // Stops accepting, closes idle keep-alive connections and lets run() wind down. Callable from any
    // thread, any number of times, also before run().
    void stop();

    // The bound port (useful with port 0); 0 before binding.
    std::uint16_t port() const noexcept;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo::http
