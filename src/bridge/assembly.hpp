// The assembly of one bridge: its long-lived objects, the local HTTP application and the start-up and
// shut-down that tie the DCC listener to the HTTP server.
#pragma once

#include "api/browser.hpp"
#include "core/config.hpp"
#include "support/http_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zelvo {
class BridgeMonitor;
class OAuthClient;
class StudioJobStore;
class TokenProvider;
namespace http {
class HttpClient;
}
namespace importing {
class ImportService;
class UploadHistory;
}  // namespace importing
namespace localization {
class LocalizationStore;
}
}  // namespace zelvo

namespace zelvo::bridge {

inline constexpr const char* APP_TITLE = "Zelvo Roblox Bridge";

// Where earlier builds kept a client secret; it is only ever deleted.
std::filesystem::path legacy_client_secret_file();

// What a caller may hand to create_app instead of new objects. The window gives its monitor and
// localization store; an injected service builds an application without model source, staging store,
// assets client and DCC link.
struct AppParts {
    std::optional<Settings> settings;
    std::shared_ptr<importing::ImportService> service;
    std::shared_ptr<importing::UploadHistory> history;
    std::shared_ptr<BridgeMonitor> monitor;
    std::shared_ptr<StudioJobStore> studio_jobs;
    std::shared_ptr<localization::LocalizationStore> localization;
    api::BrowserOpener open_browser = api::open_in_browser;
};

// One assembled bridge. Lives on the event loop it was created for and must outlive the server that
// runs its router and lifespan.
class BridgeApp {
public:
    struct Impl;
    explicit BridgeApp(std::unique_ptr<Impl> impl);
    ~BridgeApp();
    BridgeApp(const BridgeApp&) = delete;
    BridgeApp& operator=(const BridgeApp&) = delete;

    const Settings& settings() const;
    BridgeMonitor& monitor() const;

    // The browser policy and every route.
    http::Router router();
    // Start-up: server state "starting", the DCC listener opened (state "error" and a thrown
    // std::system_error when it cannot be), then "running". Shut-down: the listener closed after its
    // handlers have ended, "stopped", then the shared HTTP client closed.
    http::Lifespan lifespan();

    // The DCC listener's bound port while it is open, else 0.
    std::uint16_t dcc_port() const;

    // The file names of the DCC imports now running, in the order they started.
    std::vector<std::string> running_imports() const;
    // Ends every running DCC import (and any that starts later) without waiting for Roblox or Studio;
    // their staged copies stay. A shut-down then no longer waits for them.
    void stop_imports();

private:
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<BridgeApp> create_app(boost::asio::io_context& io, AppParts parts = {});

struct OAuthParts {
    std::unique_ptr<OAuthClient> client;
    std::unique_ptr<TokenProvider> tokens;
};

// The OAuth client over `http` with the settings' endpoints, and the token provider on the protected
// token file, whose writes run in order on `writer`.
OAuthParts build_oauth(const Settings& settings, http::HttpClient& http, boost::asio::any_io_executor writer);

// Deletes the legacy client-secret file (ignoring any failure) and returns the configured secret.
std::optional<std::string> _resolve_client_secret(const Settings& settings);

}  // namespace zelvo::bridge
