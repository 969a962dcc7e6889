/*
 * Tests the WebSocket listener end to end, with real clients running as child processes. Each test
 * builds a Harness, whose io_context serves both the listener and an EchoApp handler, and opens
 * the listener on loopback hosts. A Python client or curl then runs on a worker thread while the
 * test coroutine polls with timers, so the loop keeps accepting and echoing in the meantime. The
 * client's stdout lines come back as JSON and are compared with what the echo handler should have
 * sent. The handler also records its events and the Origins it was asked about, which the tests
 * read after io.run() returns. Tests that run the loop close the listener inside the coroutine,
 * because open connections and lingering handlers would otherwise keep io.run() from returning.
 */
#include "support/websocket_listener.hpp"

#include "support/child_process.hpp"
#include "support/json_text.hpp"
#include "support/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace zelvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ProcessResult;

// Suspends only the calling coroutine on a steady timer, so the listener's accepts and handlers on
// the same io_context keep running; the polling loops below use it instead of blocking the thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Runs tests/support/ws_client.py on a worker thread while the loop keeps serving; gives its lines.
asio::awaitable<std::vector<Json>> run_client(std::string url, Json steps, Json origins = Json::array()) {
    // launch::async gives the blocking process run its own thread, and the capture by value copies
    // url and steps into the task, so nothing it reads lives in this coroutine's frame.
    auto done = std::async(std::launch::async, [=] {
        return testing::run_process({"/usr/bin/python3", ZELVO_SOURCE_DIR "/tests/support/ws_client.py", url,
                                     steps.dump(), origins.dump()},
                                    true);
    });
    while (done.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
    // The future is already ready here, so get() returns at once and never blocks the event loop.
    const ProcessResult result = done.get();
    std::vector<Json> lines;
    std::istringstream stream(result.output);
    for (std::string line; std::getline(stream, line);) {
        // Each stdout line should be one JSON value; a line that is not becomes a string prefixed
        // "unexpected output:", so it appears in the comparison and fails it instead of throwing
        // out of the test.
        try {
            lines.push_back(Json::parse(line));
        } catch (const Json::exception&) {
            lines.push_back("unexpected output: " + line);
        }
    }
    co_return lines;
}

// Lowercase hex, two digits per byte, high nibble first: byte 0x7b gives '7' from c >> 4 and 'b'
// from c & 15, and an empty view gives an empty string; iterating as unsigned char keeps bytes
// above 0x7f from indexing with a negative value.
std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

// Echoes text as "text:..." and binary as "binary:<hex>"; "burst" makes three coroutines send 50
// messages each at once. After the connection ends it lingers a little, as imports would.
struct EchoApp {
    // Handler milestones in order: "start" on entry, "send refused" when a send after the close
    // throws WebSocketClosed, and "done" after the linger; tests compare the whole sequence.
    std::vector<std::string> events;
    // One entry per predicate call, nullopt for a request without an Origin header.
    std::vector<std::optional<std::string>> origins_asked;
    // Counts replies already sent; the close test polls it to know the first echo went out before
    // it closes the listener.
    int answered = 0;

    WebSocketHandler handler() {
        return [this](WebSocketConnection& connection) -> asio::awaitable<void> {
            events.push_back("start");
            // One message for all, as the DCC link reads them: each reads into the storage of the last.
            WebSocketMessage message;
            for (;;) {
                co_await connection.receive(message);
                // A closed message ends the loop; any other message is answered before the next
                // receive.
                if (message.kind == WebSocketMessage::Kind::closed) break;
                if (message.kind == WebSocketMessage::Kind::binary) {
                    co_await connection.send_text("binary:" + hex(message.data.view()));
                } else if (message.data.view() == "burst") {
                    // The three senders share one connection and interleave; wait() keeps this
                    // handler from reading the next message until all 150 sends finish, which lets
                    // the test check that concurrent send_text calls keep each sender's messages
                    // whole and in order.
                    TaskGroup senders(co_await asio::this_coro::executor);
                    for (int sender = 0; sender < 3; ++sender) {
                        // The connection and sender number are passed as parameters rather than
                        // captured: parameters are copied into the coroutine frame, while captures
                        // would live in the temporary lambda object that is destroyed at the end
                        // of this statement.
                        senders.spawn([](WebSocketConnection& c, int s) -> asio::awaitable<void> {
                            for (int k = 0; k < 50; ++k) co_await c.send_text(std::to_string(s) + "-" + std::to_string(k));
                        }(connection, sender));
                    }
                    co_await senders.wait();
                } else {
                    co_await connection.send_text("text:" + std::string(message.data.view()));
                }
                // Counted only after the reply has been sent, so answered > 0 means the client can
                // already read one.
                ++answered;
            }
            try {
                // After the close, the send is expected to throw WebSocketClosed; the tests that
                // run a full connection expect "send refused" to be recorded.
                co_await connection.send_text("too late");
            } catch (const WebSocketClosed&) {
                events.push_back("send refused");
            }
            // The handler outlives its client by 300 ms, so close() and the events checks show
            // whether the listener waits for handlers that are still running.
            co_await sleep_for(300ms);
            events.push_back("done");
        };
    }

    OriginPredicate only_good_origin() {
        return [this](std::optional<std::string_view> origin) {
            origins_asked.emplace_back(origin);
            return !origin || *origin == "https://good.example";
        };
    }
};

// A listener serving EchoApp; run() drives the test body as a coroutine on this thread's event loop.
struct Harness {
    // Declared before the listener so it is constructed first and destroyed last; app also
    // precedes the listener because the handler captures a pointer to app.
    asio::io_context io;
    EchoApp app;
    WebSocketListener listener{io.get_executor(), app.handler()};

    template <class Body>
    void run(Body body) {
        std::exception_ptr failure;
        // The completion handler stores any exception from the body; io.run() returns once the
        // body has finished and nothing else is pending, and the rethrow turns an escaped
        // exception into a test error.
        asio::co_spawn(io, body(), [&](std::exception_ptr error) { failure = error; });
        io.run();
        if (failure) std::rethrow_exception(failure);
    }
};

// Defaults to a 1 MiB message limit and an empty predicate.
WebSocketOptions options_for(std::vector<std::string> hosts, OriginPredicate predicate = {},
                             std::size_t max_message_bytes = 1024 * 1024) {
    WebSocketOptions options;
    options.hosts = std::move(hosts);
    options.max_message_bytes = max_message_bytes;
    options.origin_allowed = std::move(predicate);
    return options;
}

// The path may carry a query; an IPv6 host must be passed already bracketed, as "[::1]".
std::string url_of(const WebSocketListener& listener, std::string_view host = "127.0.0.1", std::string_view path = "/") {
    return "ws://" + std::string(host) + ":" + std::to_string(listener.port()) + std::string(path);
}

// Opens an IPv6 acceptor and binds it to ::1 on port 0; an open error skips the bind, and any
// error means the IPv6 test is skipped.
bool ipv6_loopback_available() {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(io);
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
    return !ec;
}

TEST(WebSocketListener, EchoesTextAndBinaryOnAnyPath) {
    Harness h;
    h.run([&]() -> asio::awaitable<void> {
        h.listener.open(options_for({"127.0.0.1"}));
        // The path and query are arbitrary, since the handler is served on any path; the steps
        // send UTF-8 text, four raw bytes, and an empty text, then read three replies and report
        // whether the socket is still open.
        const auto lines = co_await run_client(url_of(h.listener, "127.0.0.1", "/any/path?x=1"),
                                               Json::parse(R"([{"text": "héllo"}, {"binary_hex": "00ff7b7d"},
                                                               {"text": ""}, {"recv": 3}])"));
        EXPECT_EQ(lines, (std::vector<Json>{{{"text", "text:héllo"}}, {{"text", "binary:00ff7b7d"}},
                                            {{"text", "text:"}}, {{"open", true}}}));
        co_await h.listener.close();
    });
    // Read after io.run() returns, by which time the handler has seen the close, been refused its
    // late send, and finished lingering.
    EXPECT_EQ(h.app.events, (std::vector<std::string>{"start", "send refused", "done"}));
}

TEST(WebSocketListener, ConcurrentSendersKeepEachMessageWholeAndInOrder) {
    Harness h;
    h.run([&]() -> asio::awaitable<void> {
        h.listener.open(options_for({"127.0.0.1"}));
        // One "burst" yields 150 replies, 50 from each of three senders, and the client's last
        // line is the open report.
        const auto lines = co_await run_client(url_of(h.listener), Json::parse(R"([{"text": "burst"}, {"recv": 150}])"));
        std::map<std::string, std::vector<int>> by_sender;
        // i + 1 < size skips that last line, the {"open": true} report.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string text = lines[i].value("text", "");
            // Splits "s-k" at '-': "2-17" appends 17 to the list for sender "2".
            by_sender[text.substr(0, text.find('-'))].push_back(std::stoi(text.substr(text.find('-') + 1)));
        }
        std::vector<int> expected(50);
        for (int k = 0; k < 50; ++k) expected[k] = k;
        EXPECT_EQ(by_sender.size(), 3u);
        for (const auto& [sender, sequence] : by_sender) EXPECT_EQ(sequence, expected) << sender;
        EXPECT_EQ(lines.back(), Json({{"open", true}}));
        co_await h.listener.close();
    });
}

TEST(WebSocketListener, OriginDecidesBeforeTheHandlerRuns) {
    const struct {
        Json origins;
        std::optional<int> refused;
        std::vector<std::optional<std::string>> asked;
    } cases[] = {
        {Json::array(), std::nullopt, {std::nullopt}},
        {Json::array({"https://good.example"}), std::nullopt, {"https://good.example"}},
        {Json::array({"https://evil.example"}), 403, {"https://evil.example"}},
        {Json::array({""}), 403, {""}},  // present but empty is not "no Origin"
        {Json::array({"https://good.example", "https://good.example"}), 400, {}},
    };
    for (const auto& c : cases) {
        // A fresh Harness per case, so origins_asked and events start empty.
        Harness h;
        h.run([&]() -> asio::awaitable<void> {
            h.listener.open(options_for({"127.0.0.1"}, h.app.only_good_origin()));
            const auto lines = co_await run_client(url_of(h.listener), Json::parse(R"([{"text": "hi"}, {"recv": 1}])"),
                                                   c.origins);
            if (c.refused) {
                EXPECT_EQ(lines, (std::vector<Json>{{{"refused", *c.refused}}})) << c.origins;
            } else {
                EXPECT_EQ(lines, (std::vector<Json>{{{"text", "text:hi"}}, {{"open", true}}})) << c.origins;
            }
            co_await h.listener.close();
        });
        EXPECT_EQ(h.app.origins_asked, c.asked) << c.origins;
        // The handler runs only for accepted upgrades: events stay empty exactly when the case
        // expects a refusal.
        EXPECT_EQ(h.app.events.empty(), c.refused.has_value()) << c.origins;
    }
}

TEST(WebSocketListener, MessageOverTheLimitClosesTheConnection) {
    Harness h;
    h.run([&]() -> asio::awaitable<void> {
        // Larger than the first read of a message, so the message buffer grows while it is read.
        h.listener.open(options_for({"127.0.0.1"}, {}, 100000));
        // A message of exactly the limit, 100000 bytes, is still echoed whole; the echo is
        // compared with the hex of 100000 'x' bytes.
        const auto at_limit =
            co_await run_client(url_of(h.listener), Json::parse(R"([{"binary_size": 100000}, {"recv": 1}])"));
        EXPECT_EQ(at_limit.front(), Json({{"text", "binary:" + hex(std::string(100000, 'x'))}}));
        // The first handler lingers after its client left; let it finish so the events keep one order.
        for (int waited = 0; h.app.events.size() < 3 && waited < 500; ++waited) co_await sleep_for(10ms);
        const auto over = co_await run_client(url_of(h.listener), Json::parse(R"([{"binary_size": 100001}, {"recv": 1}])"));
        // One byte over the limit closes the connection with status 1009, the standard WebSocket
        // code for a message too big, and the handler sends nothing back.
        EXPECT_EQ(over, (std::vector<Json>{{{"closed", 1009}}}));
        co_await h.listener.close();
    });
    // Both connections started the handler, since the oversized message ends the connection from
    // within receive.
    EXPECT_EQ(h.app.events, (std::vector<std::string>{"start", "send refused", "done", "start", "send refused", "done"}));
}

TEST(WebSocketListener, CloseEndsConnectionsAndWaitsForHandlers) {
    Harness h;
    h.run([&]() -> asio::awaitable<void> {
        h.listener.open(options_for({"127.0.0.1"}));
        const std::string url = url_of(h.listener);
        const std::uint16_t port = h.listener.port();
        // The url is captured by reference; that is sound here because the coroutine waits for the
        // future before it returns.
        auto client = std::async(std::launch::async, [&] {
            return testing::run_process({"/usr/bin/python3", ZELVO_SOURCE_DIR "/tests/support/ws_client.py", url,
                                         R"([{"text": "hi"}, {"wait_close": true}])"});
        });
        while (h.app.answered == 0) co_await sleep_for(10ms);
        // Closes while the client is still connected; when close() returns, the handler has
        // already finished, linger included, as the next check shows.
        co_await h.listener.close();
        EXPECT_EQ(h.app.events, (std::vector<std::string>{"start", "send refused", "done"}));
        while (client.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
        // The client saw the echo and then a normal close, status 1000, which the listener
        // started.
        EXPECT_EQ(client.get().output, "{\"text\": \"text:hi\"}\n{\"closed\": 1000}\n");
        // Nothing listens any more.
        asio::ip::tcp::socket probe(h.io);
        boost::system::error_code ec;
        // A blocking connect to the old port; connection_refused shows the acceptor is gone.
        probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        EXPECT_EQ(ec, asio::error::connection_refused);
    });
}

TEST(WebSocketListener, ServesEveryBindHost) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    Harness h;
    h.run([&]() -> asio::awaitable<void> {
        // Bind hosts are plain addresses; only the URL needs the brackets around ::1.
        h.listener.open(options_for({"127.0.0.1", "::1"}));
        for (std::string host : {"127.0.0.1", "[::1]"}) {
            const auto lines = co_await run_client(url_of(h.listener, host), Json::parse(R"([{"text": "hi"}, {"recv": 1}])"));
            EXPECT_EQ(lines.front(), Json({{"text", "text:hi"}})) << host;
        }
        co_await h.listener.close();
    });
}

TEST(WebSocketListener, OpenFailsWhenAnyHostCannotBind) {
    Harness h;
    // Holds a loopback port so the listener's bind fails with address_in_use; this test never runs
    // the loop.
    asio::ip::tcp::acceptor taken(h.io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = taken.local_endpoint().port();
    WebSocketOptions options = options_for({"localhost"});
    options.port = port;
    try {
        h.listener.open(options);
        FAIL() << "open should fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        EXPECT_EQ(std::string(e.what()), "Could not listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    }
    taken.close();

    // The second host fails; the first one is released again.
    WebSocketListener twice(h.io.get_executor(), h.app.handler());
    // Binding the same host twice fails on the second bind; the first acceptor must be closed
    // again, or the rebind below would throw.
    options.hosts = {"127.0.0.1", "127.0.0.1"};
    EXPECT_THROW(twice.open(options), std::system_error);
    asio::ip::tcp::acceptor rebind(h.io, {asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(rebind.is_open());
}

TEST(WebSocketListener, PlainHttpRequestsAreRefused) {
    Harness h;
    h.run([&]() -> asio::awaitable<void> {
        h.listener.open(options_for({"127.0.0.1"}));
        const std::string url = "http://127.0.0.1:" + std::to_string(h.listener.port()) + "/";
        auto done = std::async(std::launch::async, [&] {
            // curl prints only the HTTP status; a plain GET without an upgrade gets 426.
            return testing::run_process({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url});
        });
        while (done.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
        EXPECT_EQ(done.get().output, "426");
        co_await h.listener.close();
    });
    // The handler never starts for a request that is not a WebSocket upgrade.
    EXPECT_TRUE(h.app.events.empty());
}

}  // namespace
}  // namespace zelvo
