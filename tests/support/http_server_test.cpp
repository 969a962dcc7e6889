/*
 * Tests HttpServer end to end. Each test builds a Router and serves it from ServedApp, which runs
 * the server on a loopback ephemeral port in a thread of its own. The test drives it from outside
 * through child processes: curl, or a Python client for exact raw bytes. Handlers write into a
 * shared Observations on the loop thread, and the test thread reads it to check calls,
 * cancellation and the order of shutdown. The cases cover routing and error answers, validation
 * detail, keep-alive, split bodies, limits, middleware, shutdown and startup failures.
 */
#include "support/http_server.hpp"

#include "core/errors.hpp"
#include "support/http_validation.hpp"
#include "support/child_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zelvo::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelvo::testing::run_process;

// The outcome of one curl run. exit_code keeps curl's own code, and status and headers come from
// the final, non-interim head only.
struct CurlAnswer {
    int exit_code = -1;
    int status = 0;
    Headers headers;
    std::string body;

    Json json() const { return Json::parse(body); }
};

// One curl run against `url`; interim 1xx heads are skipped.
CurlAnswer curl(const std::string& url, std::vector<std::string> options = {}) {
    // -i makes curl print response heads ahead of the body. -sS silences progress but keeps
    // errors. --max-time 20 bounds a hung server. Extra options go before the URL.
    std::vector<std::string> args = {"curl", "-sS", "-i", "--max-time", "20"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(url);
    const auto result = run_process(args);
    CurlAnswer answer;
    answer.exit_code = result.exit_code;
    std::string_view rest = result.output;
    // curl prints every head it receives, including each 1xx. The loop skips those and keeps the
    // first head with a status of at least 200, and everything after its blank line is the body.
    // The status is the three characters after the first space, so "HTTP/1.1 404 Not Found" gives
    // 404.
    while (rest.starts_with("HTTP/")) {
        const std::size_t head_end = rest.find("\r\n\r\n");
        if (head_end == std::string_view::npos) break;
        const std::string_view head = rest.substr(0, head_end);
        rest.remove_prefix(head_end + 4);
        answer.status = std::stoi(std::string(head.substr(head.find(' ') + 1, 3)));
        if (answer.status >= 200) {
            answer.headers = {};
            // Starting at the first CRLF skips the status line. Each value is taken from two
            // characters after the colon, which assumes the ": " separator curl prints. The last
            // line runs to npos.
            std::size_t line_start = head.find("\r\n");
            while (line_start != std::string_view::npos) {
                line_start += 2;
                const std::size_t line_end = head.find("\r\n", line_start);
                const std::string_view line = head.substr(line_start, line_end - line_start);
                const std::size_t colon = line.find(':');
                answer.headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
                line_start = line_end;
            }
            break;
        }
    }
    answer.body = std::string(rest);
    return answer;
}

std::string raw_exchange(std::uint16_t port, const std::string& data) {
    // The data is passed as one JSON-encoded argument so that CR, LF and any other bytes survive
    // the command line. The tests expect the output to end with "\n<eof>\n" once the server closes
    // the connection.
    return run_process({"/usr/bin/python3", ZELVO_SOURCE_DIR "/tests/support/raw_http_client.py", std::to_string(port),
                        Json(data).dump()})
        .output;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    // The timer runs on the coroutine's executor. If the coroutine is cancelled during the wait,
    // the wait throws boost::system::system_error, which /slow catches to record "slow cancelled".
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// What the test application saw, written on the loop and read by the test.
struct Observations {
    std::mutex mutex;
    std::vector<std::string> events;
    // The atomics are read by the test thread while polling, with no lock held.
    std::atomic<int> item_calls{0};
    std::atomic<bool> slow_started{false};

    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Every handler that captures seen does so by reference, so the Observations object must outlive
// the served app.
Router test_router(Observations& seen) {
    Router router;
    router.add("GET", "/items/{item_id}", [&seen](Request& request) -> asio::awaitable<Response> {
        ++seen.item_calls;
        const auto q = request.query.get("q");
        // q is JSON null when the parameter is absent. For repeated parameters, get() returns the
        // last value.
        co_return json_response({{"id", request.path_param("item_id")}, {"q", q ? Json(*q) : Json(nullptr)}});
    });
    router.add("GET", "/numbers", [](Request& request) -> asio::awaitable<Response> {
        FieldErrors errors;
        // Both parameters are read before raise_if_any, so a request with two bad values gets both
        // errors in one 422. protocol defaults to 1 within the inclusive range 1..100, and flag
        // defaults to false. Once raise_if_any returns, the optionals hold values.
        const auto protocol = query_integer(request, "protocol", 1, {1, 100}, errors);
        const auto flag = query_boolean(request, "flag", false, errors);
        errors.raise_if_any();
        co_return json_response({{"protocol", *protocol}, {"flag", *flag}});
    });
    router.add("GET", "/required", [](Request& request) -> asio::awaitable<Response> {
        FieldErrors errors;
        // With no default the parameter is required, and the empty bounds leave it unranged.
        const auto count = query_integer(request, "count", std::nullopt, {}, errors);
        errors.raise_if_any();
        co_return json_response({{"count", *count}});
    });
    router.add("POST", "/echo", [](Request& request) -> asio::awaitable<Response> {
        const Json body = json_object_body(request);
        FieldErrors errors;
        const auto success = body_boolean(body, "success", std::nullopt, errors);
        const auto message = body_string(body, "message", "", errors);
        errors.raise_if_any();
        co_return json_response({{"success", *success}, {"message", *message}});
    });
    router.add("POST", "/size", [](Request& request) -> asio::awaitable<Response> {
        co_return json_response({{"bytes", request.body.size()}});
    });
    router.add("GET", "/fail/bridge", [](Request&) -> asio::awaitable<Response> {
        // The BridgeError's message and status become the answer's detail and code. The
        // unreachable co_return keeps the lambda a coroutine.
        throw BridgeError("Unknown Studio job: 42", 404);
        co_return Response{};
    });
    router.add("GET", "/fail/crash", [](Request&) -> asio::awaitable<Response> {
        // The test below expects a 500 whose detail is only "Internal Server Error", with none of
        // this text.
        throw std::runtime_error("token=secret-123 at /home/user");
        co_return Response{};
    });
    router.add("GET", "/slow", [&seen](Request& request) -> asio::awaitable<Response> {
        seen.slow_started = true;
        // seconds defaults to 1 when the query omits it.
        const auto seconds = std::stoi(std::string(request.query.get("seconds").value_or("1")));
        try {
            co_await sleep_for(std::chrono::seconds(seconds));
        } catch (const boost::system::system_error&) {
            seen.record("slow cancelled");
            // Rethrown after recording so that the cancellation still ends the request.
            throw;
        }
        seen.record("slow done");
        co_return json_response({{"slow", true}});
    });
    return router;
}

// The test application served on 127.0.0.1 and an ephemeral port by a thread of its own.
class ServedApp {
public:
    // Port 0 lets the system pick. The lifespan's startup hook fulfils started_, so the
    // constructor returns only once that hook has run inside run(). If run() throws first, the
    // error is rethrown here through the promise.
    ServedApp(Observations& seen, Router router, ServerOptions options = {}, std::string host = "127.0.0.1")
        : server_(io_, std::move(host), 0, std::move(router), lifespan(seen), options) {
        auto started = started_.get_future();
        thread_ = std::thread([this] {
            try {
                server_.run();
            } catch (...) {
                started_.set_exception(std::current_exception());
            }
        });
        if (started.wait_for(20s) != std::future_status::ready) throw std::runtime_error("server did not start");
        started.get();
        // port() is read only after startup, when the listening socket is bound.
        port_ = server_.port();
    }

    ~ServedApp() {
        // stop() makes run() finish its shutdown and return, after which the thread can be joined.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
    }
    std::uint16_t port() const { return port_; }
    HttpServer& server() { return server_; }
    void stop() { server_.stop(); }

    // True when run() has returned within the time given.
    bool stopped_within(std::chrono::seconds limit) {
        // The join runs on a helper thread, so a run() that does not return gives false after the
        // limit instead of blocking the test.
        auto joined = std::async(std::launch::async, [this] { thread_.join(); });
        return joined.wait_for(limit) == std::future_status::ready;
    }

private:
    // The shutdown hook records "shutdown", so its place in the events shows what finished before
    // shutdown ran.
    Lifespan lifespan(Observations& seen) {
        return {[this]() -> asio::awaitable<void> {
                    started_.set_value();
                    co_return;
                },
                [&seen]() -> asio::awaitable<void> {
                    seen.record("shutdown");
                    co_return;
                }};
    }

    // Declaration order matters. io_ and started_ must exist before server_, which is built from
    // io_ and a lifespan that uses started_, and thread_ starts last in the constructor body.
    asio::io_context io_;
    std::promise<void> started_;
    HttpServer server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};


// The item id is decoded after routing, so %2F becomes '/' in the id without splitting the path.
// An empty or extra segment is 404 and a wrong method is 405. Every error answer here is JSON
// shaped {"detail": text}.
TEST(HttpServer, RoutesAndErrorAnswers) {
    Observations seen;
    ServedApp app(seen, test_router(seen));
    const struct {
        std::string method;
        std::string target;
        int status;
        Json body;
    } cases[] = {
        {"GET", "/items/a%20b?q=access+denied%21", 200, {{"id", "a b"}, {"q", "access denied!"}}},
        {"GET", "/items/x?q=%zz%4", 200, {{"id", "x"}, {"q", "%zz%4"}}},
        {"GET", "/items/x?q=1&q=2", 200, {{"id", "x"}, {"q", "2"}}},
        {"GET", "/items/%E2%82%AC?q=%E2%82", 200, {{"id", "\xE2\x82\xAC"}, {"q", "\xEF\xBF\xBD"}}},
        {"GET", "/items/a%2Fb", 200, {{"id", "a/b"}, {"q", nullptr}}},
        {"GET", "/items/", 404, {{"detail", "Not Found"}}},
        {"GET", "/items/x/y", 404, {{"detail", "Not Found"}}},
        {"GET", "/nowhere", 404, {{"detail", "Not Found"}}},
        {"POST", "/items/x", 405, {{"detail", "Method Not Allowed"}}},
        {"GET", "/fail/bridge", 404, {{"detail", "Unknown Studio job: 42"}}},
        {"GET", "/fail/crash", 500, {{"detail", "Internal Server Error"}}},
    };
    for (const auto& c : cases) {
        const CurlAnswer answer = curl(app.url(c.target), {"-X", c.method});
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(answer.json(), c.body) << c.method << " " << c.target;
        EXPECT_EQ(answer.headers.get("content-type"), "application/json") << c.target;
    }
    // The 405 answer lists the route's allowed methods in Allow.
    EXPECT_EQ(curl(app.url("/items/x"), {"-X", "POST"}).headers.get("allow"), "GET");
}

TEST(HttpServer, QueryValidationAnswers422) {
    Observations seen;
    ServedApp app(seen, test_router(seen));
    // Builds one expected entry of a 422 detail list, adding ctx only when one is given.
    const auto error = [](std::string type, std::string name, std::string msg, Json input, Json ctx = nullptr) {
        Json e = {{"type", type}, {"loc", {"query", name}}, {"msg", msg}, {"input", input}};
        if (!ctx.is_null()) e["ctx"] = ctx;
        return e;
    };
    const std::string not_int = "Input should be a valid integer, unable to parse string as an integer";
    const std::string not_bool = "Input should be a valid boolean, unable to interpret input";
    const Json too_small = error("greater_than_equal", "protocol", "Input should be greater than or equal to 1", "0",
                                 {{"ge", 1}});
    // Integers accept surrounding whitespace, a leading '+' (spelled %2B, since a bare '+' decodes
    // to a space) and leading zeros. Decimals, exponents, hex, underscores, non-ASCII digits and
    // empty text are refused. Values far outside the range are still reported as bound errors that
    // keep the original text. With several bad parameters, the errors follow the order the handler
    // read them in.
    const struct {
        std::string query;
        Json expected;  // the answer of a 200, or the detail list of a 422
        int status;
    } cases[] = {
        {"", {{"protocol", 1}, {"flag", false}}, 200},
        {"protocol=%206%0A&flag=YES", {{"protocol", 6}, {"flag", true}}, 200},
        {"protocol=+6&flag=off", {{"protocol", 6}, {"flag", false}}, 200},
        {"protocol=%2B6&flag=1", {{"protocol", 6}, {"flag", true}}, 200},
        {"protocol=06&flag=n", {{"protocol", 6}, {"flag", false}}, 200},
        {"protocol=100", {{"protocol", 100}, {"flag", false}}, 200},
        {"protocol=5&protocol=7", {{"protocol", 7}, {"flag", false}}, 200},
        {"protocol=6.5", {error("int_parsing", "protocol", not_int, "6.5")}, 422},
        {"protocol=6e0", {error("int_parsing", "protocol", not_int, "6e0")}, 422},
        {"protocol=0x6", {error("int_parsing", "protocol", not_int, "0x6")}, 422},
        {"protocol=6_0", {error("int_parsing", "protocol", not_int, "6_0")}, 422},
        {"protocol=%D9%A6", {error("int_parsing", "protocol", not_int, "\xD9\xA6")}, 422},
        {"protocol=", {error("int_parsing", "protocol", not_int, "")}, 422},
        {"protocol=0", {too_small}, 422},
        {"protocol=101",
         {error("less_than_equal", "protocol", "Input should be less than or equal to 100", "101", {{"le", 100}})},
         422},
        {"protocol=99999999999999999999999",
         {error("less_than_equal", "protocol", "Input should be less than or equal to 100", "99999999999999999999999",
                {{"le", 100}})},
         422},
        {"protocol=-99999999999999999999999",
         {error("greater_than_equal", "protocol", "Input should be greater than or equal to 1",
                "-99999999999999999999999", {{"ge", 1}})},
         422},
        {"flag=", {error("bool_parsing", "flag", not_bool, "")}, 422},
        {"flag=%20true", {error("bool_parsing", "flag", not_bool, " true")}, 422},
        {"flag=2", {error("bool_parsing", "flag", not_bool, "2")}, 422},
        {"protocol=0&flag=maybe", {too_small, error("bool_parsing", "flag", not_bool, "maybe")}, 422},
    };
    for (const auto& c : cases) {
        const CurlAnswer answer = curl(app.url("/numbers?" + c.query));
        EXPECT_EQ(answer.status, c.status) << c.query;
        EXPECT_EQ(c.status == 200 ? answer.json() : answer.json()["detail"], c.expected) << c.query;
    }
    // A required parameter that is absent gives "missing" with a null input.
    const CurlAnswer missing = curl(app.url("/required"));
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.json(), Json::parse(R"({"detail": [{"type": "missing", "loc": ["query", "count"],
                                                          "msg": "Field required", "input": null}]})"));
}

TEST(HttpServer, JsonBodies) {
    Observations seen;
    ServedApp app(seen, test_router(seen));
    const auto post = [&](const std::string& body, const std::string& type = "application/json") {
        return curl(app.url("/echo"), {"--data-binary", body, "-H", "Content-Type: " + type});
    };
    // Members the handler never reads, such as "extra", are ignored.
    const CurlAnswer ok = post(R"({"success": "yes", "extra": 1})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json(), Json({{"success", true}, {"message", ""}}));

    const CurlAnswer broken = post(R"({"success": true,})");
    EXPECT_EQ(broken.status, 422);
    EXPECT_EQ(broken.json()["detail"][0]["type"], "json_invalid");
    // 17 is the byte offset of the '}' that follows the trailing comma.
    EXPECT_EQ(broken.json()["detail"][0]["loc"], Json::array({"body", 17}));

    const CurlAnswer wrong = post(R"({"success": null, "message": 5})");
    EXPECT_EQ(wrong.status, 422);
    // Both member errors are reported together: a null boolean and a number where a string is
    // expected.
    EXPECT_EQ(wrong.json()["detail"].size(), 2u);

    EXPECT_EQ(post(R"({"success": true})", "text/plain").json()["detail"][0]["type"], "model_attributes_type");
    // A POST with no body is reported as "missing".
    EXPECT_EQ(curl(app.url("/echo"), {"-X", "POST"}).json()["detail"][0]["type"], "missing");
}

// curl reuses one connection for all three URLs, so num_connects prints 1, then 0 and 0. The 404
// in the middle leaves the connection open, and only the two item requests reach the handler.
TEST(HttpServer, KeepAliveReusesTheConnection) {
    Observations seen;
    ServedApp app(seen, test_router(seen));
    // num_connects counts the connections each transfer had to open.
    const auto result =
        run_process({"curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}\n",
                     app.url("/items/1"), app.url("/nowhere"), app.url("/items/2")});
    EXPECT_EQ(result.output, "1\n0\n0\n");
    EXPECT_EQ(seen.item_calls, 2);
}

TEST(HttpServer, SharedBodyPartsGoOutAsOneBody) {
    // A shared part larger than one socket write, between owned texts, as a Studio poll answers.
    const auto shared = std::make_shared<const std::string>(Json(std::string(1024 * 1024, 'j')).dump());
    const std::string whole = R"({"ok":true,"job":)" + *shared + R"(,"n":1})";
    Router router;
    router.add("GET", "/whole", [&](Request&) -> asio::awaitable<Response> {
        Response response;
        response.headers.add("content-type", "application/json");
        response.body = whole;
        co_return response;
    });
    router.add("GET", "/parts", [&](Request&) -> asio::awaitable<Response> {
        Response response;
        response.headers.add("content-type", "application/json");
        // The owned body text is sent first, followed by body_parts in order, to form one JSON
        // document.
        response.body = R"({"ok":true,"job":)";
        response.body_parts = {shared, std::make_shared<const std::string>(R"(,"n":1})")};
        co_return response;
    });
    router.add("GET", "/only-parts", [&](Request&) -> asio::awaitable<Response> {
        Response response;
        response.headers.add("content-type", "application/json");
        response.body_parts = {std::make_shared<const std::string>(R"({"ok":true,"job":)"), shared,
                               std::make_shared<const std::string>(R"(,"n":1})")};
        co_return response;
    });
    Observations seen;
    ServedApp app(seen, std::move(router));

    // Two requests on one connection, the second closing it: the same bytes however the body is held.
    const auto exchange = [&](const std::string& path) {
        // The second request asks to close the connection, so the raw client reads until EOF and
        // then appends its "\n<eof>\n" marker.
        return raw_exchange(app.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + path +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    };
    // The handler's header names keep their case. On the closing answer, "Connection: close" comes
    // before Content-Length.
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
    const std::string length = "Content-Length: " + std::to_string(whole.size()) + "\r\n\r\n";
    const std::string expected =
        head + length + whole + head + "Connection: close\r\n" + length + whole + "\n<eof>\n";
    for (const std::string path : {"/whole", "/parts", "/only-parts"}) {
        const std::string answer = exchange(path);
        EXPECT_EQ(answer.size(), expected.size()) << path;
        const auto differs_at = static_cast<std::size_t>(
            std::mismatch(answer.begin(), answer.end(), expected.begin(), expected.end()).first - answer.begin());
        EXPECT_TRUE(answer == expected) << path << " differs at " << differs_at << ": "
                                        << answer.substr(differs_at - std::min<std::size_t>(differs_at, 100), 200);
    }
    // A use count of 1 means the server released every reference to the shared part once the
    // answers were sent.
    EXPECT_EQ(shared.use_count(), 1) << "the answers keep no part alive after they were sent";
}

TEST(HttpServer, SizeLimits) {
    Observations seen;
    ServerOptions options;
    // A body of exactly 4000 bytes passes. Anything larger is 413 however it is sent, and headers
    // beyond 4096 bytes get 431.
    options.body_limit = 4000;
    options.header_limit = 4096;
    ServedApp app(seen, test_router(seen), options);
    const std::string big(5000, 'x');
    // curl announces these bodies with "Expect: 100-continue"; it would wait 30 s for the go-ahead.
    const std::vector<std::string> patient = {"--expect100-timeout", "30"};
    const struct {
        std::string name;
        std::vector<std::string> options;
        int status;
    } cases[] = {
        {"at the limit", {"--data-binary", std::string(4000, 'x')}, 200},
        {"announced with 100-continue", {"--data-binary", big}, 413},
        {"sent at once", {"--data-binary", big, "-H", "Expect:"}, 413},
        {"chunked", {"--data-binary", big, "-H", "Transfer-Encoding: chunked", "-H", "Expect:"}, 413},
        {"header too large", {"-H", "X-Big: " + std::string(5000, 'h')}, 431},
    };
    for (const auto& c : cases) {
        std::vector<std::string> curl_options = patient;
        curl_options.insert(curl_options.end(), c.options.begin(), c.options.end());
        const CurlAnswer answer = curl(app.url("/size"), curl_options);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(answer.json(), Json({{"bytes", 4000}}));
        }
    }
    // Still serving afterwards.
    EXPECT_EQ(curl(app.url("/items/1")).status, 200);
}

TEST(HttpServer, UnreadableAndIdleConnections) {
    Observations seen;
    ServerOptions options;
    // Connections that send nothing complete within 300 ms are dropped.
    options.io_timeout = 300ms;
    ServedApp app(seen, test_router(seen), options);
    const std::string garbage = raw_exchange(app.port(), "NOT HTTP AT ALL\r\n\r\n");
    // An unparseable request gets a 400 and the connection is then closed.
    EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
    EXPECT_TRUE(garbage.ends_with("<eof>\n")) << garbage;
    // Nothing sent, or a request that never ends: dropped after the time-out, without an answer.
    for (const std::string& data : {std::string(), std::string("GET /items/1 HTTP/1.1\r\nHost: x\r\n")}) {
        // In both cases the connection closes without a single byte sent, so the client prints
        // only its marker.
        EXPECT_EQ(raw_exchange(app.port(), data), "\n<eof>\n") << data;
    }
}

TEST(HttpServer, MiddlewareShortCircuitsAndAmends) {
    Observations seen;
    Router router = test_router(seen);
    // Middleware added first runs outermost, so "outer" is recorded before "inner". The X-Seen
    // header appears on the 404 and on the inner 403 because those answers return through the
    // outer middleware. A BridgeError thrown here is answered as if a handler threw it. OPTIONS is
    // answered before any route, so of all the item requests only the first reaches the handler.
    router.use([&seen](Request& request, const Handler& next) -> asio::awaitable<Response> {
        seen.record("outer");
        if (request.headers.get("x-block") == "bridge") throw BridgeError("Browser origin is not allowed.", 403);
        if (request.method == "OPTIONS") {
            Response preflight;
            preflight.status = 204;
            preflight.headers.add("Access-Control-Allow-Origin", "https://studio.example");
            co_return preflight;
        }
        Response response = co_await next(request);
        response.headers.add("X-Seen", "1");
        co_return response;
    });
    router.use([&seen](Request& request, const Handler& next) -> asio::awaitable<Response> {
        seen.record("inner");
        if (request.headers.get("x-block") == "yes") co_return detail_response(403, "blocked");
        co_return co_await next(request);
    });
    ServedApp app(seen, std::move(router));

    const CurlAnswer passed = curl(app.url("/items/1"));
    EXPECT_EQ(passed.status, 200);
    EXPECT_EQ(passed.headers.get("x-seen"), "1");
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"outer", "inner"}));

    const CurlAnswer not_found = curl(app.url("/nowhere"));
    EXPECT_EQ(not_found.status, 404);
    EXPECT_EQ(not_found.headers.get("x-seen"), "1");

    const CurlAnswer blocked = curl(app.url("/items/1"), {"-H", "X-Block: yes"});
    EXPECT_EQ(blocked.status, 403);
    EXPECT_EQ(blocked.json(), Json({{"detail", "blocked"}}));
    EXPECT_EQ(blocked.headers.get("x-seen"), "1");

    const CurlAnswer refused = curl(app.url("/items/1"), {"-H", "X-Block: bridge"});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json(), Json({{"detail", "Browser origin is not allowed."}}));

    const CurlAnswer preflight = curl(app.url("/items/1"), {"-X", "OPTIONS"});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.headers.get("access-control-allow-origin"), "https://studio.example");
    EXPECT_EQ(seen.item_calls, 1);
}

// Polls every 50 ms for up to 400 rounds, about 20 s in all.
bool wait_until(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(HttpServer, GracefulShutdownFinishesRequestsInProgress) {
    Observations seen;
    ServerOptions options;
    options.shutdown_grace = 60s;  // run() returns well before it only if idle connections are closed
    ServedApp app(seen, test_router(seen), options);

    // A keep-alive connection that has been answered and now sits idle.
    auto idle = std::async(std::launch::async, [&] {
        // This request does not ask to close, so the connection stays open and idle after its
        // answer.
        return raw_exchange(app.port(), "GET /items/idle HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    ASSERT_TRUE(wait_until([&] { return seen.item_calls == 1; }));
    auto slow = std::async(std::launch::async, [&] { return curl(app.url("/slow?seconds=2")); });
    ASSERT_TRUE(wait_until([&] { return seen.slow_started.load(); }));

    // Stopping closes the listener and the idle connection at once. The /slow request finishes
    // within the grace, its answer carries "Connection: close", and the shutdown hook runs after
    // it.
    app.stop();
    // The idle connection is closed right after the listening socket.
    const std::string idle_output = idle.get();
    EXPECT_TRUE(idle_output.starts_with("HTTP/1.1 200")) << idle_output;
    EXPECT_TRUE(idle_output.ends_with("<eof>\n")) << idle_output;
    // New connections are refused, although the curl of the slow request, started while the server
    // listened, still runs.
    EXPECT_EQ(curl(app.url("/items/1"), {"--max-time", "5"}).exit_code, 7);

    const CurlAnswer slow_answer = slow.get();
    EXPECT_EQ(slow_answer.status, 200);
    EXPECT_EQ(slow_answer.headers.get("connection"), "close");
    ASSERT_TRUE(app.stopped_within(20s));
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"slow done", "shutdown"}));
}

TEST(HttpServer, ShutdownCancelsRequestsThatOutlastTheGrace) {
    Observations seen;
    ServerOptions options;
    // A 200 ms grace is far shorter than the 60 s sleep, so the request is cancelled. curl gets an
    // empty reply, and "slow cancelled" is recorded before "shutdown".
    options.shutdown_grace = 200ms;
    ServedApp app(seen, test_router(seen), options);
    auto slow = std::async(std::launch::async, [&] { return curl(app.url("/slow?seconds=60")); });
    ASSERT_TRUE(wait_until([&] { return seen.slow_started.load(); }));
    app.stop();
    ASSERT_TRUE(app.stopped_within(20s));
    EXPECT_EQ(slow.get().exit_code, 52);  // empty reply
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"slow cancelled", "shutdown"}));
}

TEST(HttpServer, LocalhostIsServedOnIpv4AndShutdownRunsLast) {
    Observations seen;
    ServedApp app(seen, test_router(seen), {}, "localhost");
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(app.port()) + "/items/1").status, 200);
    // Nothing is recorded before stop, because the shutdown hook runs only after it.
    EXPECT_TRUE(seen.snapshot().empty());
    app.stop();
    ASSERT_TRUE(app.stopped_within(20s));
    EXPECT_EQ(seen.snapshot(), std::vector<std::string>{"shutdown"});
}

TEST(HttpServer, FailedStartupReleasesThePort) {
    asio::io_context io;
    HttpServer* server_seen = nullptr;
    std::uint16_t port = 0;
    bool shutdown_ran = false;
    // The startup hook reads the bound port through server_seen, which is set before run() is
    // called, and then throws.
    HttpServer server(io, "127.0.0.1", 0, Router{},
                      {[&]() -> asio::awaitable<void> {
                           port = server_seen->port();
                           throw BridgeError("Could not listen on [::1]:60690: Cannot assign requested address", 500);
                           co_return;
                       },
                       [&]() -> asio::awaitable<void> {
                           shutdown_ran = true;
                           co_return;
                       }});
    server_seen = &server;
    EXPECT_THROW(server.run(), BridgeError);
    // When startup throws, run() rethrows and the shutdown hook never runs.
    EXPECT_FALSE(shutdown_ran);
    // A fresh acceptor can bind the same port only if the failed server closed its listening
    // socket.
    asio::ip::tcp::acceptor rebind(io, {asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(rebind.is_open());
}

TEST(HttpServer, BindFailureCarriesTheSystemText) {
    asio::io_context io;
    // This acceptor holds the port, so the server's own bind must fail.
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = taken.local_endpoint().port();
    bool started = false;
    const Lifespan lifespan{[&]() -> asio::awaitable<void> {
                                started = true;
                                co_return;
                            },
                            {}};
    HttpServer server(io, "127.0.0.1", port, Router{}, lifespan);
    try {
        server.run();
        FAIL() << "bind should fail";
    } catch (const std::system_error& e) {
        // The bind failure comes out as std::system_error with address_in_use, and its text names
        // the host and port. The startup hook never runs, and the empty shutdown hook is never
        // needed.
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        EXPECT_EQ(std::string(e.what()), "Could not listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    }
    EXPECT_FALSE(started);
}

}  // namespace
}  // namespace zelvo::http
