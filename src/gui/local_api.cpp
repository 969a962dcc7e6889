/*
 * local_api_base turns the configured host and port into a loopback-reachable URL. Each send
 * creates and frees its own curl handle, so concurrent calls share no handle, and only the closed
 * flag, an atomic, is shared state. append_body gathers the answer and stops the transfer when it
 * would exceed LOCAL_API_MAX_BODY_BYTES.
 */
#include "gui/local_api.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace zelvo::gui {

namespace {

struct Body {
    std::string text;
    bool too_long = false;
};

// The check compares against the room left rather than adding sizes, so it cannot overflow. With
// 1,048,000 bytes held, a 1,000-byte chunk exceeds the 576 left and is refused; returning 0 makes
// curl abort the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    const std::size_t bytes = size * count;
    if (bytes > LOCAL_API_MAX_BODY_BYTES - body.text.size()) {
        body.too_long = true;
        return 0;
    }
    body.text.append(data, bytes);
    return bytes;
}

}  // namespace

std::string local_api_base(std::string_view host, int port) {
    std::string reachable(host);
    // An empty host is treated like the IPv4 wildcard.
    if (host == "0.0.0.0" || host.empty()) reachable = "127.0.0.1";
    if (host == "::") reachable = "::1";
    if (reachable.find(':') != std::string::npos) reachable = "[" + reachable + "]";
    return "http://" + reachable + ":" + std::to_string(port);
}

LocalApiClient::LocalApiClient(std::string base) : base_(std::move(base)) {
    // Only the first client constructed in the process runs the global curl setup, even with
    // concurrent constructors.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<LocalAnswer> LocalApiClient::send(std::string_view method, std::string_view path,
                                                std::chrono::milliseconds timeout) {
    if (closed_) return std::nullopt;
    // The deleter frees the handle on every return path.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::nullopt;
    const std::string url = base_ + std::string(path);
    const std::string verb(method);
    Body body;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
    // A POST is sent with an explicitly empty body of size 0.
    if (verb == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
    }
    // An empty proxy plus "*" for no-proxy keeps proxy environment variables from applying.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    // Timeouts then do not rely on signals, which matters when several threads send at once.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    // A refused body fails here through both the write error and the too_long flag.
    if (curl_easy_perform(handle) != CURLE_OK || body.too_long) return std::nullopt;
    LocalAnswer answer;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(body.text);
    return answer;
}

}  // namespace zelvo::gui
