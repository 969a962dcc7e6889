// Roblox OAuth 2.0 sign-in with PKCE: the authorize URL, code exchange, identity, the creator-permission
// check, refresh and revoke. A public client unless a client secret is configured.
#pragma once

#include "core/config.hpp"
#include "roblox/oauth_messages.hpp"
#include "roblox/oauth_tokens.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo {

struct OAuthEndpoints {
    std::string authorize_url = std::string(OAUTH_BASE) + "/authorize";
    std::string token_url = std::string(OAUTH_BASE) + "/token";
    std::string revoke_url = std::string(OAUTH_BASE) + "/token/revoke";
    std::string resources_url = std::string(OAUTH_BASE) + "/token/resources";
    std::string userinfo_url = std::string(OAUTH_BASE) + "/userinfo";
};

// Used from the event loop only. Failures are BridgeError with the status to report.
class OAuthClient {
public:
    using Clock = std::function<double()>;  // wall-clock seconds

    OAuthClient(http::HttpClient& http, std::string client_id, std::string client_secret, std::string redirect_uri,
                std::string scopes = DEFAULT_OAUTH_SCOPES, OAuthEndpoints endpoints = {},
                Clock clock = wall_clock_seconds);

    bool configured() const noexcept { return !client_id_.empty(); }
    double now() const { return clock_(); }

    // A new PKCE sign-in: remembers its state for PENDING_STATE_TTL_SECONDS and returns the URL.
    std::string build_authorize_url();

    // Redeems the code of a pending state (usable once) and returns the set with the user's identity.
    // Refuses, and revokes the tokens, when the user granted no creator.
    boost::asio::awaitable<OAuthTokens> exchange_code(std::string code, std::string state);

    // A new set from the refresh token; identity and authorization carry over.
    boost::asio::awaitable<OAuthTokens> refresh(OAuthTokens tokens);

    // Best effort; never fails.
    boost::asio::awaitable<void> revoke(std::string token);

    // The userinfo object (empty when the answer is JSON but no object). Throws BridgeError for a status
    // other than 200, json_text::JsonParseError for a body that is not JSON, and transport errors.
    boost::asio::awaitable<Json> userinfo(std::string access_token);

    boost::asio::awaitable<bool> creator_permission_granted(std::string access_token,
                                                            std::optional<std::string> user_id);

    std::size_t pending_count() const noexcept { return pending_.size(); }

private:
    using Form = std::vector<std::pair<std::string, std::string>>;

    http::HttpRequest authenticated_post(const std::string& url, Form form) const;
    // One call to an OAuth endpoint: its answer, whatever the status. A transport failure or an answer
    // over the body limit fails with "{what} failed: {detail}" (502).
    boost::asio::awaitable<http::HttpResponse> exchange(const http::HttpRequest& request, std::string_view what);
    boost::asio::awaitable<OAuthTokens> token_request(Form form);
    boost::asio::awaitable<Identity> resolve_identity(std::string access_token);

    http::HttpClient& http_;
    std::string client_id_;
    std::string client_secret_;
    std::string redirect_uri_;
    std::string scopes_;
    OAuthEndpoints endpoints_;
    Clock clock_;
    PendingStates pending_;
};

}  // namespace zelvo
