// The routes of the local HTTP API and the browser policy in front of them.
#pragma once

#include "api/browser.hpp"
#include "support/http_server.hpp"

#include <optional>
#include <string>

namespace zelvo {
class BridgeMonitor;
class CreatorResolver;
class OAuthClient;
class StudioJobStore;
class TokenProvider;
struct Settings;
}  // namespace zelvo

namespace zelvo::importing {
class ImportService;
class UploadHistory;
}  // namespace zelvo::importing

namespace zelvo::localization {
class LocalizationStore;
}

namespace zelvo::api {

// What the routes work with. Used from the event loop only; the stores that other threads share carry
// their own locks.
struct ApiContext {
    const Settings& settings;
    OAuthClient& oauth;
    TokenProvider& tokens;
    const CreatorResolver& resolver;
    importing::ImportService& service;
    importing::UploadHistory& history;
    BridgeMonitor& monitor;
    StudioJobStore& studio_jobs;
    localization::LocalizationStore& localization;
    BrowserOpener open_browser;
    // The sign-in error reported by /status, /connect and /oauth/status.
    std::optional<std::string> auth_error;
};

// In this order, before any route: the Host check, the origin rule, the cross-origin layer for the
// trusted origin.
void add_browser_policy(http::Router& router, std::string configured_host);

// Every route; `context` must outlive the router.
void add_routes(http::Router& router, ApiContext& context);

}  // namespace zelvo::api
