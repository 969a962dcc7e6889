/*
 * Tests ModelSource downloads against FakeWebServer, a loopback HTTP server on its own thread that
 * answers each path with a scripted reply and counts the requests per path. Each fetch builds a
 * ModelSource with the given size limit and host policy and runs its coroutine to completion on
 * the fixture's io_context. ANY_HOST lets requests reach the loopback server; the host-policy
 * tests swap in the real rule or partial rules and use the hit counts to show that a refused
 * request never reached the server.
 */
#include "importing/model_source.hpp"

#include "core/errors.hpp"
#include "importing/zip_builder.hpp"
#include "support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace zelvo::importing {
namespace {
namespace asio = boost::asio;

// send may take only part of the data, so this loops; MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE, and the false result lets endless replies stop.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Each extra header line must end in \r\n, since the blank line closing the head follows directly.
std::string answer(std::string_view status, std::string_view body, std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// A loopback HTTP/1.1 server on its own thread that answers each request path with a scripted reply
// and closes the connection.
class FakeWebServer {
public:
    using Reply = std::function<void(int fd)>;

    FakeWebServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address has port 0, so bind takes a free port; getsockname then reads back
        // which one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("fake web server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeWebServer() {
        // serve() polls with a 20 ms timeout, so it sees the flag soon; a reply in progress, such
        // as a stall of up to 5 s, finishes first.
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    void on(const std::string& path, std::string raw) {
        // The raw text is sent as it is, so it can carry malformed responses.
        on(path, [raw = std::move(raw)](int fd) { send_all(fd, raw); });
    }
    void on(const std::string& path, Reply reply) {
        // The serving thread looks replies up under the same mutex.
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    int hits(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto it = hits_.find(path);
        // Every request is counted by path, replied to or not; a path never requested counts 0.
        return it == hits_.end() ? 0 : it->second;
    }
    // host changes only the spelling in the URL; the server still listens on 127.0.0.1.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
    }
    // Sends nothing more until the client hangs up (or a few seconds pass).
    static void stall(int fd) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        // Returns when the peer closes or fails, or when 5 s pass without data.
        while (::poll(&p, 1, 5000) > 0 && ::recv(fd, &byte, 1, 0) > 0) {
        }
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string head;
            char buffer[4096];
            // Reads until the end of the head, capped at 64 KiB; a body is never read.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const std::size_t start = head.find(' ') + 1;
            // The path runs from after the method to the next space or "?", so a query string does
            // not change the lookup.
            const std::string path = head.substr(start, head.find_first_of(" ?", start) - start);
            // The reply is copied out and run without the mutex, so on() and hits() are not
            // blocked during a long reply.
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                ++hits_[path];
                const auto it = replies_.find(path);
                if (it != replies_.end()) reply = it->second;
            }
            if (reply) {
                reply(fd);
            } else {
                send_all(fd, answer("404 Not Found", "no such file"));
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, int> hits_;
    std::thread thread_;
};

const HostPolicy ANY_HOST{[](std::string_view) {}, [](std::string_view) { return true; }};

class ModelDownload : public ::testing::Test {
protected:
    // Each call builds its own ModelSource; io.restart() is needed because the previous run() left
    // the context stopped, and get() rethrows any error from the coroutine.
    ModelFile fetch(const std::string& url, std::int64_t max_bytes = 1 << 20, const HostPolicy& policy = ANY_HOST,
                    ModelFormat preferred = ModelFormat::glb) {
        const ModelSource source(client, max_bytes, policy);
        auto result = asio::co_spawn(io, source.fetch(url, preferred), asio::use_future);
        io.restart();
        io.run();
        return result.get();
    }

    // The download must fail with exactly this message and status.
    void expect_failure(const std::string& url, std::string_view message, int status, std::int64_t max_bytes = 1 << 20,
                        const HostPolicy& policy = ANY_HOST) {
        try {
            fetch(url, max_bytes, policy);
            ADD_FAILURE() << url << " downloaded";
        } catch (const BridgeError& e) {
            EXPECT_EQ(std::string(e.message()), message) << url;
            EXPECT_EQ(e.status_code(), status) << url;
        }
    }

    FakeWebServer server;
    asio::io_context io;
    http::HttpClient client{io, http::HttpClientOptions{10.0}};
};

TEST_F(ModelDownload, NamesTheFileFromTheDispositionOrTheRequestedPath) {
    server.on("/files/robot.fbx", answer("200 OK", "fbx bytes"));
    server.on("/download", answer("200 OK", "glb bytes", "Content-Disposition: attachment; filename=\"robot%20mk2.glb\"\r\n"));
    server.on("/start", answer("302 Found", "", "Location: /files/real.obj\r\n"));
    server.on("/files/real.obj", answer("200 OK", "v 0 0 0"));
    server.on("/files/pack.zip",
              answer("200 OK", testing_support::build_zip({{"models/robot.fbx", "zipped fbx"}, {"t/base.png", "png"}})));

    const ModelFile fbx = fetch(server.url("/files/robot.fbx"));
    EXPECT_EQ(fbx.name, "robot.fbx");
    EXPECT_EQ(fbx.display_name, "robot");
    EXPECT_EQ(fbx.format, ModelFormat::fbx);
    EXPECT_EQ(fbx.content, "fbx bytes");

    const ModelFile disposed = fetch(server.url("/download"));
    // The decoded name "robot mk2.glb" becomes "robot_mk2.glb" as file name while the display name
    // keeps the space.
    EXPECT_EQ(disposed.name, "robot_mk2.glb");
    EXPECT_EQ(disposed.display_name, "robot mk2");
    EXPECT_EQ(disposed.content, "glb bytes");

    // the name comes from the URL as requested, not from where it led
    const ModelFile redirected = fetch(server.url("/start"));
    EXPECT_EQ(redirected.content, "v 0 0 0");
    // "/start" has no extension, so the preferred glb format names it although the body is OBJ
    // text.
    EXPECT_EQ(redirected.name, "start.glb");
    EXPECT_EQ(redirected.format, ModelFormat::glb);

    // A ZIP download is unpacked: the model member becomes the content and the image an
    // attachment.
    const ModelFile zipped = fetch(server.url("/files/pack.zip"));
    EXPECT_EQ(zipped.name, "pack.fbx");
    EXPECT_EQ(zipped.content, "zipped fbx");
    EXPECT_EQ(zipped.attachments, (Attachments{{"t/base.png", "png"}}));
}

TEST_F(ModelDownload, EnforcesTheLimitWithAndWithoutContentLength) {
    server.on("/exact", answer("200 OK", std::string(1000, 'x')));
    // Declares a size above the limit and never sends the body: the download must not wait for it.
    const auto declaring = [](std::string length) {
        return [length](int fd) {
            send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + length + "\r\n\r\n");
            // The body never comes, so the size error must come from the header alone.
            FakeWebServer::stall(fd);
        };
    };
    server.on("/declared", declaring("1001"));
    // A length too large for a 64-bit integer must also read as over the limit.
    server.on("/huge-declared", declaring("99999999999999999999999"));
    const auto chunked = [](std::size_t total) {
        return [total](int fd) {
            send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
            // Each chunk is 100 bytes ("64" in hex), so 1,000 bytes take ten chunks and the
            // endless reply sends until the client hangs up.
            for (std::size_t sent = 0; sent < total; sent += 100) {
                if (!send_all(fd, "64\r\n" + std::string(100, 'c') + "\r\n")) return;
            }
            send_all(fd, "0\r\n\r\n");
        };
    };
    server.on("/chunked-exact", chunked(1000));
    server.on("/chunked-endless", chunked(100 * 1000 * 1000));

    // Exactly 1,000 bytes against a limit of 1,000 passes, with or without Content-Length.
    EXPECT_EQ(fetch(server.url("/exact"), 1000).content.size(), 1000u);
    EXPECT_EQ(fetch(server.url("/chunked-exact"), 1000).content.size(), 1000u);
    for (const char* path : {"/declared", "/chunked-endless", "/huge-declared"}) {
        expect_failure(server.url(path), "Model download exceeds the configured size limit.", 413, 1000);
    }
}

TEST_F(ModelDownload, ReportsFailedDownloadsAsUpstreamFailures) {
    server.on("/broken", answer("500 Internal Server Error", "oops"));
    // A Content-Length that is not a number makes the response unreadable.
    server.on("/bad-length", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ten\r\n\r\nbody");
    // HTTP error statuses become 502 with the client's own wording and the URL.
    expect_failure(server.url("/missing.glb"),
                   "Failed to download model: Client error '404 Not Found' for url '" + server.url("/missing.glb") + "'",
                   502);
    expect_failure(server.url("/broken"),
                   "Failed to download model: Server error '500 Internal Server Error' for url '" + server.url("/broken") + "'",
                   502);
    // Nothing listens on loopback port 1 here, so the connection fails; both failures only need
    // the prefix and 502.
    for (const std::string& url : {server.url("/bad-length"), std::string("http://127.0.0.1:1/closed-port.glb")}) {
        try {
            fetch(url);
            ADD_FAILURE() << url << " downloaded";
        } catch (const BridgeError& e) {
            EXPECT_EQ(e.status_code(), 502) << url;
            EXPECT_TRUE(std::string_view(e.message()).starts_with("Failed to download model: ")) << e.message();
        }
    }
}

TEST_F(ModelDownload, RefusesUrlsThatAreNotPublicWebAddresses) {
    const HostPolicy real;  // the public-host rule itself
    expect_failure("ftp://example.com/robot.glb", "modelUrl must use http or https.", 400, 1 << 20, real);
    expect_failure("file:///etc/passwd", "modelUrl must use http or https.", 400, 1 << 20, real);
    // Loopback by name in any case, IPv6 loopback, the short form "127.1", a private and a
    // link-local address are all refused.
    for (const std::string& url : {server.url("/files/a.glb"), server.url("/files/a.glb", "LOCALHOST"),
                                   server.url("/files/a.glb", "[::1]"), server.url("/files/a.glb", "127.1"),
                                   std::string("http://10.0.0.5/a.glb"), std::string("http://169.254.1.1/a.glb")}) {
        expect_failure(url, "modelUrl must target a public host.", 400, 1 << 20, real);
    }
    // None of these reached the server: refusal happens before connecting.
    EXPECT_EQ(server.hits("/files/a.glb"), 0);
}

TEST_F(ModelDownload, RefusesARedirectToAHostThatIsNotPublic) {
    // "localhost" stands for a public name here; every other host follows the real rule.
    const HostPolicy public_localhost{[](std::string_view host) {
                                          if (host != "localhost") _validate_host(host);
                                      },
                                      [](std::string_view) { return true; }};
    server.on("/to-loopback", answer("302 Found", "", "Location: " + server.url("/files/secret.glb") + "\r\n"));
    server.on("/files/secret.glb", answer("200 OK", "secret"));
    expect_failure(server.url("/to-loopback", "localhost"), "modelUrl must target a public host.", 400, 1 << 20,
                   public_localhost);
    // The first hop was served; the refusal fell on the Location target.
    EXPECT_EQ(server.hits("/to-loopback"), 1);
    // a hop to another scheme is refused in the same words as a request for it
    server.on("/to-ftp", answer("302 Found", "", "Location: ftp://example.com/robot.glb\r\n"));
    expect_failure(server.url("/to-ftp", "localhost"), "modelUrl must use http or https.", 400, 1 << 20,
                   public_localhost);
    EXPECT_EQ(server.hits("/files/secret.glb"), 0);
}

TEST_F(ModelDownload, RefusesANameThatLeadsToAnAddressThatIsNotPublic) {
    // Every name passes, as a name that resolves to a loopback or LAN address would.
    const HostPolicy names_pass{[](std::string_view) {}, is_global_address};
    server.on("/files/a.glb", answer("200 OK", "a"));
    expect_failure(server.url("/files/a.glb"), "modelUrl must target a public host.", 400, 1 << 20, names_pass);
    EXPECT_EQ(server.hits("/files/a.glb"), 0);

    // the same check holds for the address a redirect leads to
    const HostPolicy only_first_loopback{[](std::string_view) {}, [](std::string_view a) { return a == "127.0.0.1"; }};
    server.on("/hop", answer("302 Found", "", "Location: " + server.url("/files/a.glb", "127.0.0.2") + "\r\n"));
    expect_failure(server.url("/hop"), "modelUrl must target a public host.", 400, 1 << 20, only_first_loopback);
    EXPECT_EQ(server.hits("/hop"), 1);
    EXPECT_EQ(server.hits("/files/a.glb"), 0);
}

}  // namespace
}  // namespace zelvo::importing
