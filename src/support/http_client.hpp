// The outgoing HTTP(S) client: libcurl driven from the event loop, with redirects followed hop by hop,
// one inactivity time-out, bounded response bodies and hooks that vet redirect targets and addresses.
#pragma once

#include "support/http_message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zelvo::http {

inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 16 * 1024 * 1024;
inline constexpr const char* DEFAULT_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    std::vector<HttpHeader> headers{};  // sent in this order
    std::string body{};                // sent with Content-Length unless the method is GET and it is empty
    // Sent after `body`, part after part as curl asks for them, so that a multipart upload's file goes
    // out from where it lies instead of being copied into one body; a re-send reads them again.
    std::vector<BodyPart> body_parts{};

    // The final response's body may hold at most this many bytes; more fails with HttpBodyTooLarge.
    std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;

    // Called with the final response's status, headers and URL before its body is read (so a declared
    // Content-Length can be refused early). An exception thrown here ends the request and leaves send().
    std::function<void(const HttpResponse& head)> on_head{};

    // Called with each redirect target (absolute URL) before it is requested. An exception thrown here
    // ends the request and leaves send(). The request's own URL is the caller's to check.
    std::function<void(std::string_view url)> check_redirect{};

    // Asked for every IP address (text form, IPv6 without brackets) before a connection to it is opened,
    // on the first request and on every redirect. When it refused every address offered for a
    // connection that then failed, send() throws HttpAddressRefused. A request with this hook never
    // reuses a pooled connection, whose address it could not vet.
    std::function<bool(std::string_view address)> allow_address{};
};

// The final response's body passed HttpRequest::max_body_bytes.
class HttpBodyTooLarge : public std::runtime_error {
public:
    explicit HttpBodyTooLarge(std::size_t limit);
    std::size_t limit() const noexcept { return limit_; }

private:
    std::size_t limit_;
};

// HttpRequest::allow_address refused the address the connection would have used.
class HttpAddressRefused : public std::runtime_error {
public:
    explicit HttpAddressRefused(std::string address);
    const std::string& address() const noexcept { return address_; }

private:
    std::string address_;
};

struct HttpClientOptions {
    double timeout_seconds = 90.0;  // connecting (with DNS and TLS), and each wait to read or write
    std::string ca_file = DEFAULT_CA_FILE;
};

// One per process, used from the thread that runs its io_context. Proxy settings from the environment
// are not used. close() (or destruction) fails requests still in flight with ClientClosed.
class HttpClient {
public:
    HttpClient(boost::asio::io_context& io, HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and follows redirects (at most MAX_REDIRECTS). Returns any final response,
    // whatever its status. Throws HttpTransportError, HttpBodyTooLarge, HttpAddressRefused, what the
    // hooks throw, or boost::system::system_error(operation_aborted) when the awaiting task is cancelled.
    // `request` must outlive the returned awaitable (it does in `co_await client.send(request)`).
    boost::asio::awaitable<HttpResponse> send(const HttpRequest& request);

    void close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with requests in flight, which may outlive the client
};

}  // namespace zelvo::http
