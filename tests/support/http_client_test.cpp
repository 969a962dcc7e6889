/*
 * Drives HttpClient end to end against a Python fake server run as a child process, which
 * announces its ports and certificate file on one line and offers routes to echo requests,
 * redirect, stall, drip bytes, count hits and hold requests at a barrier. One server is shared by
 * the whole suite, while each test owns an io_context and a client. Requests start as coroutines
 * whose futures run() polls by turning the loop one handler at a time, and failures arrive as
 * HttpTransportError, whose kind() the tests compare against the phase that stalled or broke.
 */
#include "support/http_client.hpp"

#include "support/json_text.hpp"
#include "support/text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zelvo::http {
namespace {

namespace asio = boost::asio;

// tests/support/fake_http_server.py as a child process; it ends when its standard input closes, so it
// also ends when this test process dies.
class FakeServer {
public:
    // Both pipes are close-on-exec; dup2 in the spawn actions hands the child unflagged copies as
    // its standard input and output, and the parent then closes the child's ends so that end of
    // file on output means the child is gone.
    explicit FakeServer(const std::vector<std::string>& extra_args = {}) {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> args = {"/usr/bin/python3", ZELVO_SOURCE_DIR "/tests/support/fake_http_server.py"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        FILE* announcement = fdopen(output[0], "r");
        char line[4096] = {};
        const bool announced = spawned == 0 && std::fgets(line, sizeof line, announcement) != nullptr;
        std::fclose(announcement);
        if (!announced) throw std::runtime_error("the fake HTTP server did not start");
        // The line holds the port, the silent port and the CA file, separated by whitespace; a CA
        // file of "-" means plain http.
        std::istringstream(line) >> port_ >> silent_port_ >> ca_file_;
        scheme_ = ca_file_ == "-" ? "http" : "https";
    }

    // Closing the child's standard input is what ends the server; waitpid then reaps it.
    ~FakeServer() {
        close(input_);
        waitpid(pid_, nullptr, 0);
    }

    // host defaults to the numeric address; passing "localhost" names a different origin on the
    // same server and port.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return scheme_ + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
    }
    int silent_port() const { return silent_port_; }
    const std::string& ca_file() const { return ca_file_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = 0;
    int silent_port_ = 0;
    std::string ca_file_;
    std::string scheme_;
};

// Two lowercase digits per byte, high nibble first, so 0xA5 becomes "a5"; it matches the server's
// data_hex field.
std::string hex(std::string_view bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 0xF];
    }
    return out;
}

// The bytes /bytes sends.
std::string byte_pattern(std::size_t size) {
    // Byte i is i mod 251, so values run 0 to 250 and repeat: byte 251 is 0 again.
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

// Binding port 0 lets the system pick a free port; the acceptor closes on return, leaving nothing
// listening there for the connect-failure case.
int unused_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new FakeServer(); }
    static void TearDownTestSuite() { delete server; }

    // run_one returns 0 once the context runs out of work and stops, and restart lets the next
    // turn run; get() rethrows whatever the coroutine threw.
    template <typename T>
    T run(std::future<T> future) {
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (io.run_one() == 0) io.restart();
        }
        return future.get();
    }

    std::future<HttpResponse> start(HttpClient& with, const HttpRequest& request) {
        // The coroutine advances only while run() turns io, and the future carries its result or
        // exception.
        return asio::co_spawn(io, with.send(request), asio::use_future);
    }

    HttpResponse fetch(const HttpRequest& request) { return run(start(client, request)); }

    // Throws logic_error when the request succeeds, so a test expecting failure cannot pass on a
    // success.
    HttpTransportError transport_failure(HttpClient& with, const HttpRequest& request) {
        try {
            run(start(with, request));
        } catch (const HttpTransportError& e) {
            return e;
        }
        throw std::logic_error("the request did not fail: " + request.url);
    }

    // The echo route reports what it received as JSON in this header; a response without it, such
    // as a redirect that was not followed to /echo, throws.
    static Json echoed(const HttpResponse& response) {
        const auto meta = response.header("X-Echo-Request");
        if (!meta) throw std::logic_error("not an echo: " + response.url);
        return json_text::parse(*meta);
    }

    // headers is an array of [name, value] pairs in arrival order; names compare
    // case-insensitively and the first match wins.
    static std::optional<std::string> echoed_header(const Json& echo, std::string_view name) {
        for (const auto& pair : echo["headers"]) {
            if (text::ascii_iequals(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
        }
        return std::nullopt;
    }

    int hits(std::string_view path) {
        // The count is fetched through the test's own client, so this call also turns the loop.
        return std::stoi(fetch({.url = server->url("/hits?path=" + std::string(path))}).body);
    }

    static inline FakeServer* server = nullptr;
    asio::io_context io;
    // Declared after io so it is built after the context and destroyed before it.
    HttpClient client{io, {.timeout_seconds = 60.0}};
};

TEST_F(HttpClientTest, SendsMethodHeadersInOrderAndExactBody) {
    struct Case {
        std::string method;
        std::string body;
        std::optional<std::string> content_length;
    };
    // An empty GET sends no Content-Length, while POST and DELETE with empty bodies send "0"; the
    // binary POST body holds NUL, CRLF and 0xFF to show the bytes go out unchanged.
    const std::vector<Case> cases = {
        {"GET", "", std::nullopt},
        {"POST", std::string("a\0b\r\n\xff--", 8), "8"},
        {"POST", "", "0"},
        {"PUT", "put body", "8"},
        {"DELETE", "", "0"},
    };
    for (const auto& c : cases) {
        const HttpRequest request{.method = c.method,
                                  .url = server->url("/echo?q=1"),
                                  .headers = {{"X-Second", "2"}, {"X-First", "1"}, {"X-Empty", ""}},
                                  .body = c.body};
        const HttpResponse response = fetch(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.reason, "OK");
        EXPECT_EQ(response.url, request.url);
        EXPECT_EQ(response.body, c.body) << c.method;
        const Json echo = echoed(response);
        EXPECT_EQ(echo["method"], c.method);
        EXPECT_EQ(echo["path"], "/echo?q=1");
        std::vector<std::string> names;
        for (const auto& pair : echo["headers"]) names.push_back(pair[0]);
        // Only relative order is checked: X-Second was given first and must arrive first, whatever
        // headers the client adds around them.
        const auto second = std::find(names.begin(), names.end(), "X-Second");
        EXPECT_LT(second, std::find(names.begin(), names.end(), "X-First")) << c.method;
        EXPECT_EQ(echoed_header(echo, "X-Empty"), "");
        EXPECT_EQ(echoed_header(echo, "Content-Length"), c.content_length) << c.method;
        EXPECT_EQ(echoed_header(echo, "Expect"), std::nullopt);
        EXPECT_EQ(echoed_header(echo, "User-Agent"), "zelvo-roblox-bridge/" ZELVO_PROJECT_VERSION);
    }
}

TEST_F(HttpClientTest, ReturnsAnyStatusWithReasonHeadersAndBody) {
    const HttpResponse unavailable = fetch({.url = server->url("/status?code=503&reason=Down+for+a+bit")});
    EXPECT_EQ(unavailable.status, 503);
    // The reason phrase is taken from the status line as sent, not looked up from the code.
    EXPECT_EQ(unavailable.reason, "Down for a bit");
    EXPECT_EQ(unavailable.body, "status body");
    EXPECT_EQ(unavailable.header("content-type"), "text/plain");

    const HttpResponse missing = fetch({.url = server->url("/nowhere")});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, "Not Found");

    const HttpResponse repeated = fetch({.url = server->url("/headers")});
    // Lookup ignores case, and a header sent twice reads back joined with ", ".
    EXPECT_EQ(repeated.header("X-MULTI"), "a, b");
    EXPECT_EQ(repeated.header("x-single"), "one");
    EXPECT_EQ(repeated.header("x-none"), std::nullopt);
}

TEST_F(HttpClientTest, FollowsRedirectsCheckingEveryHop) {
    std::vector<std::string> hops;
    std::vector<int> heads;
    const HttpRequest request{.url = server->url("/chain?n=3"),
                              .on_head = [&](const HttpResponse& head) { heads.push_back(head.status); },
                              .check_redirect = [&](std::string_view url) { hops.emplace_back(url); }};
    const HttpResponse response = fetch(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.url, server->url("/chain-end"));
    // check_redirect receives each absolute target in order, one call per hop, so n=3 gives three
    // calls ending at /chain-end.
    EXPECT_EQ(hops, (std::vector<std::string>{server->url("/chain?n=2"), server->url("/chain?n=1"),
                                              server->url("/chain-end")}));
    EXPECT_EQ(heads, std::vector<int>{200});  // redirect answers never reach on_head
}

TEST_F(HttpClientTest, FollowsTwentyRedirectsButNotTwentyOne) {
    // n counts redirects before the final answer, so 20 hops succeed and the 21st fails with the
    // fixed description below.
    EXPECT_EQ(fetch({.url = server->url("/chain?n=20")}).status, 200);
    const auto failure = transport_failure(client, {.url = server->url("/chain?n=21")});
    EXPECT_EQ(failure.kind(), TransportFailure::TooManyRedirects);
    EXPECT_EQ(failure.description(), "Exceeded maximum allowed redirects.");
}

TEST_F(HttpClientTest, RedirectChangesMethodAsBrowsersDo) {
    struct Case {
        int code;
        std::string method;
        std::string expected_method;
        bool body_kept;
    };
    // 301, 302 and 303 turn POST into GET and drop the body along with Content-Type, 303 does so
    // even for PUT, and 307 and 308 keep method and body.
    const std::vector<Case> cases = {
        {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
        {303, "PUT", "GET", false},  {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
    };
    for (const auto& c : cases) {
        const HttpRequest request{
            .method = c.method,
            .url = server->url("/redirect?code=" + std::to_string(c.code) + "&to=/echo"),
            .headers = {{"Content-Type", "text/plain"}, {"X-Kept", "yes"}},
            .body = "payload"};
        const HttpResponse response = fetch(request);
        const Json echo = echoed(response);
        EXPECT_EQ(echo["method"], c.expected_method) << c.code << c.method;
        EXPECT_EQ(response.body, c.body_kept ? "payload" : "") << c.code << c.method;
        EXPECT_EQ(echoed_header(echo, "Content-Type").has_value(), c.body_kept) << c.code << c.method;
        EXPECT_EQ(echoed_header(echo, "X-Kept"), "yes");
    }
}

TEST_F(HttpClientTest, RedirectHookRefusalStopsBeforeTheTargetIsRequested) {
    struct Refused {};
    const HttpRequest request{.url = server->url("/redirect?to=/vetoed-target"),
                              .check_redirect = [](std::string_view) { throw Refused{}; }};
    // The hook's own exception reaches the caller unchanged, and the count shows the target was
    // never requested; the plain fetch afterwards proves the count rises once the redirect is
    // followed.
    EXPECT_THROW(fetch(request), Refused);
    EXPECT_EQ(hits("/vetoed-target"), 0);
    fetch({.url = request.url});
    EXPECT_EQ(hits("/vetoed-target"), 1);
}

TEST_F(HttpClientTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
    const std::vector<HttpHeader> headers = {{"Authorization", "Bearer secret"}, {"X-Kept", "yes"}};
    const Json same = echoed(fetch({.url = server->url("/redirect?to=/echo"), .headers = headers}));
    EXPECT_EQ(echoed_header(same, "Authorization"), "Bearer secret");

    const std::string elsewhere = server->url("/echo", "localhost");
    const Json other = echoed(fetch({.url = server->url("/redirect?to=" + elsewhere), .headers = headers}));
    EXPECT_EQ(echoed_header(other, "Authorization"), std::nullopt);
    EXPECT_EQ(echoed_header(other, "X-Kept"), "yes");
}

TEST_F(HttpClientTest, AddressHookVetsEveryConnection) {
    fetch({.url = server->url("/echo")});  // leaves a pooled connection that a refused request must not reuse

    std::vector<std::string> seen;
    // allow_address is asked before each connection even though a pooled one exists, and a refusal
    // raises HttpAddressRefused naming the address.
    HttpRequest request{.url = server->url("/echo"), .allow_address = [&](std::string_view address) {
                            seen.emplace_back(address);
                            return false;
                        }};
    try {
        fetch(request);
        ADD_FAILURE() << "the refused address was connected";
    } catch (const HttpAddressRefused& e) {
        EXPECT_EQ(e.address(), "127.0.0.1");
    }
    EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});

    // Both hops of a redirect are vetted; only 127.0.0.1 is allowed, so "localhost" may offer ::1 too.
    seen.clear();
    request.url = server->url("/redirect?to=" + server->url("/echo", "localhost"));
    request.allow_address = [&](std::string_view address) {
        seen.emplace_back(address);
        return address == "127.0.0.1";
    };
    EXPECT_EQ(fetch(request).status, 200);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "127.0.0.1"), 2);
}

TEST_F(HttpClientTest, TimeOutsNameThePhaseThatStalled) {
    // A one-second timeout keeps the three stalls short.
    HttpClient quick{io, {.timeout_seconds = 1.0}};
    struct Case {
        HttpRequest request;
        TransportFailure expected;
    };
    // /stall never answers, so reading times out; 64 MiB to /no-read cannot all be written, so
    // writing times out; the TLS handshake counts as part of connecting.
    const std::vector<Case> cases = {
        {{.url = server->url("/stall")}, TransportFailure::ReadTimeout},
        {{.method = "POST", .url = server->url("/no-read"), .body = std::string(64 << 20, 'b')},
         TransportFailure::WriteTimeout},
        // The silent port takes the TCP connection but never answers the TLS handshake.
        {{.url = "https://127.0.0.1:" + std::to_string(server->silent_port()) + "/"}, TransportFailure::ConnectTimeout},
    };
    for (const auto& c : cases) {
        const auto failure = transport_failure(quick, c.request);
        EXPECT_EQ(failure.kind(), c.expected) << c.request.url << ": " << failure.what();
    }
}

TEST_F(HttpClientTest, TimeOutCountsInactivityNotTheWholeTransfer) {
    HttpClient quick{io, {.timeout_seconds = 2.0}};
    // 16 bytes a quarter second apart: four seconds in all, never two without data.
    const HttpResponse response = run(start(quick, {.url = server->url("/drip?count=16&interval=0.25")}));
    EXPECT_EQ(response.body, std::string(16, 'd'));
}

TEST_F(HttpClientTest, ConnectionFailuresAreClassified) {
    struct Case {
        std::string url;
        TransportFailure expected;
    };
    // One URL per failure kind; a Location that cannot be parsed counts as the remote side's
    // protocol error, and every kind must carry a description.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(unused_port()) + "/", TransportFailure::ConnectError},
        {server->url("/reset"), TransportFailure::ReadError},
        {server->url("/empty"), TransportFailure::RemoteProtocolError},
        {server->url("/truncated"), TransportFailure::RemoteProtocolError},
        {server->url("/redirect?to=http://%5Bbad/"), TransportFailure::RemoteProtocolError},
        {"ftp://127.0.0.1/x", TransportFailure::UnsupportedProtocol},
    };
    for (const auto& c : cases) {
        const auto failure = transport_failure(client, {.url = c.url});
        EXPECT_EQ(failure.kind(), c.expected) << c.url << ": " << failure.what();
        EXPECT_FALSE(failure.description().empty()) << c.url;
    }
}

TEST_F(HttpClientTest, BodyLimitHoldsWithAndWithoutContentLength) {
    struct Case {
        std::size_t size;
        bool declared;
        std::size_t limit;
        bool fits;
    };
    // The limit is inclusive: exactly the limit fits and one byte more fails, with or without a
    // declared length; 3 MiB undeclared against 1 MiB and an empty body against a zero limit cover
    // the extremes.
    const std::vector<Case> cases = {
        {100000, true, 100000, true},   {100001, true, 100000, false}, {100000, false, 100000, true},
        {100001, false, 100000, false}, {3 << 20, false, 1 << 20, false}, {0, true, 0, true},
    };
    for (const auto& c : cases) {
        const HttpRequest request{
            .url = server->url("/bytes?size=" + std::to_string(c.size) + "&length=" + (c.declared ? "1" : "0")),
            .max_body_bytes = c.limit};
        // A success where the body should not fit, or HttpBodyTooLarge where it should, fails the
        // matching expectation; the error reports the limit it enforced.
        try {
            const HttpResponse response = fetch(request);
            EXPECT_TRUE(c.fits) << request.url;
            EXPECT_EQ(response.body, byte_pattern(c.size));
        } catch (const HttpBodyTooLarge& e) {
            EXPECT_FALSE(c.fits) << request.url;
            EXPECT_EQ(e.limit(), c.limit);
        }
    }
}

TEST_F(HttpClientTest, HeadHookRefusesByDeclaredLengthBeforeTheBody) {
    struct DeclaredTooLarge {
        std::string length;
    };
    // on_head runs once the headers are in and before any body byte, so head.body is empty, and
    // its exception reaches the caller in place of any body-size error.
    const HttpRequest request{.url = server->url("/bytes?size=5000000"),
                              .max_body_bytes = 1000,
                              .on_head = [](const HttpResponse& head) {
                                  EXPECT_TRUE(head.body.empty());
                                  throw DeclaredTooLarge{head.header("Content-Length").value_or("")};
                              }};
    try {
        fetch(request);
        ADD_FAILURE() << "the head hook's refusal was lost";
    } catch (const DeclaredTooLarge& e) {
        EXPECT_EQ(e.length, "5000000");
    }
}

TEST_F(HttpClientTest, FormAndMultipartBodiesReachTheServerIntact) {
    // Reserved characters, multi-byte UTF-8 and an empty value; the server answers with the
    // decoded pairs as a JSON array, so order and exact bytes are both compared.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"grant_type", "authorization_code"},
        {"code", "a b&c=d+e%"},
        {"redirect_uri", "http://localhost:5331/oauth/callback"},
        {"name", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"empty", ""},
    };
    const HttpResponse form = fetch({.method = "POST",
                                     .url = server->url("/form"),
                                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     .body = form_encode(fields)});
    Json expected_fields = Json::array();
    for (const auto& [key, value] : fields) expected_fields.push_back({key, value});
    EXPECT_EQ(json_text::parse(form.body), expected_fields);

    // NUL, CRLF and boundary-like dashes come first, then 70000 patterned bytes; comparing hex
    // keeps raw binary out of JSON strings.
    const std::string file(std::string("glTF\0\r\n--\r\n\xff\xfe", 13) + byte_pattern(70000));
    const std::string request_json = R"({"assetType": "Model"})";
    // The first part has no filename, so the server reports its filename as null.
    const MultipartBody multipart = build_multipart({
        {"request", std::nullopt, "application/json", std::string_view(request_json)},
        {"fileContent", "robot mk2.glb", "model/gltf-binary", std::string_view(file)},
    });
    const HttpResponse echoed_parts = fetch({.method = "POST",
                                             .url = server->url("/multipart"),
                                             .headers = {{"Content-Type", multipart.content_type}},
                                             .body_parts = multipart.parts});
    const Json parsed = json_text::parse(echoed_parts.body);
    EXPECT_EQ(parsed["multipart"], true);
    ASSERT_EQ(parsed["parts"].size(), 2u);
    EXPECT_EQ(parsed["parts"][0]["name"], "request");
    EXPECT_EQ(parsed["parts"][0]["filename"], nullptr);
    EXPECT_EQ(parsed["parts"][0]["content_type"], "application/json");
    EXPECT_EQ(parsed["parts"][0]["data_hex"], hex(request_json));
    EXPECT_EQ(parsed["parts"][1]["name"], "fileContent");
    EXPECT_EQ(parsed["parts"][1]["filename"], "robot mk2.glb");
    EXPECT_EQ(parsed["parts"][1]["content_type"], "model/gltf-binary");
    EXPECT_EQ(parsed["parts"][1]["data_hex"], hex(file));

    // A 307 sends the body again from its start: the same bytes, byte for byte, behind the body text.
    const HttpResponse resent = fetch({.method = "POST",
                                       .url = server->url("/redirect?code=307&to=/echo"),
                                       .headers = {{"Content-Type", multipart.content_type}},
                                       .body = "text first;",
                                       .body_parts = multipart.parts});
    // The boundary is everything after the first '=' in the Content-Type that build_multipart
    // produced; each part follows as dashes, boundary, CRLF, headers, a blank line, data and CRLF,
    // closed by the boundary with trailing dashes.
    const std::string boundary = multipart.content_type.substr(multipart.content_type.find('=') + 1);
    EXPECT_EQ(resent.body, "text first;--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"request\"\r\nContent-Type: application/json\r\n\r\n" +
                               request_json + "\r\n--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"fileContent\"; filename=\"robot mk2.glb\"\r\n"
                               "Content-Type: model/gltf-binary\r\n\r\n" +
                               file + "\r\n--" + boundary + "--\r\n");
}

TEST_F(HttpClientTest, RequestsRunConcurrentlyOnOneLoop) {
    // The server releases these only when all of them wait at once.
    std::vector<HttpRequest> requests(6, HttpRequest{.url = server->url("/barrier?key=together&n=6")});
    std::vector<std::future<HttpResponse>> futures;
    // Every request starts before any future is awaited; a client that sent them one at a time
    // would leave the first held at the barrier until the 60-second timeout.
    for (const auto& request : requests) futures.push_back(start(client, request));
    for (auto& future : futures) EXPECT_EQ(run(std::move(future)).body, "released");
}

TEST_F(HttpClientTest, CancellingARequestLeavesTheClientUsable) {
    asio::cancellation_signal cancel;
    const HttpRequest stalled{.url = server->url("/stall")};
    auto pending = asio::co_spawn(io, client.send(stalled), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    fetch({.url = server->url("/echo")});  // runs the loop while the stalled request is in flight
    // Terminal cancellation ends the request with operation_aborted as a plain system_error rather
    // than an HttpTransportError, and the last fetch shows the client still works.
    cancel.emit(asio::cancellation_type::terminal);
    try {
        run(std::move(pending));
        ADD_FAILURE() << "the cancelled request completed";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(fetch({.url = server->url("/echo")}).status, 200);
}

TEST_F(HttpClientTest, CloseFailsRequestsInFlightAndAfter) {
    const HttpRequest stalled{.url = server->url("/stall")};
    auto pending = start(client, stalled);
    fetch({.url = server->url("/echo")});
    // close() fails the request already in flight and every later one with ClientClosed.
    client.close();
    try {
        run(std::move(pending));
        ADD_FAILURE() << "the request in flight survived close()";
    } catch (const HttpTransportError& e) {
        EXPECT_EQ(e.kind(), TransportFailure::ClientClosed);
    }
    EXPECT_EQ(transport_failure(client, {.url = server->url("/echo")}).kind(), TransportFailure::ClientClosed);
}

TEST_F(HttpClientTest, HttpsVerifiesAgainstTheGivenAuthority) {
    const auto directory = std::filesystem::temp_directory_path() / ("zelvo-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    {
        // The block ends this server, and so its child, before the directory passed to it is
        // removed.
        const FakeServer tls({"--tls", directory.string()});
        // Trusts only the CA file the server announced, and both the numeric address and localhost
        // must pass verification.
        HttpClient trusting{io, {.timeout_seconds = 60.0, .ca_file = tls.ca_file()}};
        for (const char* host : {"127.0.0.1", "localhost"}) {
            const HttpResponse response = run(start(trusting, {.method = "POST", .url = tls.url("/echo", host), .body = "tls"}));
            EXPECT_EQ(response.status, 200) << host;
            EXPECT_EQ(response.body, "tls") << host;
        }
        const auto failure = transport_failure(client, {.url = tls.url("/echo")});  // system authorities only
        EXPECT_EQ(failure.kind(), TransportFailure::ConnectError) << failure.what();
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace zelvo::http
