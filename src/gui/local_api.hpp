// The window's blocking HTTP client for its own local API, usable from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::gui {

inline constexpr std::chrono::milliseconds LOCAL_API_TIMEOUT{10'000};
// Longer answers are refused; the local API's answers are a few hundred bytes.
inline constexpr std::size_t LOCAL_API_MAX_BODY_BYTES = 1024 * 1024;

struct LocalAnswer {
    long status = 0;
    std::string body;
};

// The base address of the API the window runs: plain HTTP to the configured host and port, where a
// wildcard host is reached on loopback and an IPv6 literal gets its brackets.
std::string local_api_base(std::string_view host, int port);

class LocalApiClient {
public:
    explicit LocalApiClient(std::string base);
    virtual ~LocalApiClient() = default;

    // One request to base + path. nullopt when it failed (refused, timed out, too long, closed client).
    // Proxy settings from the environment are never used.
    virtual std::optional<LocalAnswer> send(std::string_view method, std::string_view path,
                                            std::chrono::milliseconds timeout = LOCAL_API_TIMEOUT);

    // Every later request fails.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }
    const std::string& base() const { return base_; }

private:
    std::string base_;
    std::atomic<bool> closed_{false};
};

}  // namespace zelvo::gui
