/*
 * Drives the network side of Roblox OAuth sign-in on top of the pure helpers in oauth_messages and
 * oauth_tokens. build_authorize_url stores a PKCE verifier under a fresh state, and exchange_code
 * later takes that verifier back by state, so the two must run in that order within the pending
 * lifetime. Every POST is built by authenticated_post and sent through exchange, which turns
 * transport and oversize failures into BridgeError 502. exchange_code chains the token request,
 * the identity lookup and the creator check, and revokes the new tokens when no creator was
 * granted. refresh reuses token_request and carries the identity over from the old set.
 */
#include "roblox/oauth.hpp"

#include "core/errors.hpp"
#include "roblox/upstream_detail.hpp"
#include "support/text.hpp"

namespace zelvo {
namespace asio = boost::asio;
namespace {

// Cap on how many characters of an upstream answer are copied into an error message.
constexpr std::size_t OAUTH_DETAIL_CHARS = 300;

// Uses the failure's own description and falls back to its kind name when the trimmed description
// is empty, so an error message never ends in a blank detail.
std::string transport_detail(const http::HttpTransportError& failure) {
    const std::string_view description = text::strip(failure.description());
    return description.empty() ? std::string(failure.kind_name()) : std::string(description);
}

}  // namespace

OAuthClient::OAuthClient(http::HttpClient& http, std::string client_id, std::string client_secret,
                         std::string redirect_uri, std::string scopes, OAuthEndpoints endpoints, Clock clock)
    : http_(http),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      redirect_uri_(std::move(redirect_uri)),
      scopes_(std::move(scopes)),
      endpoints_(std::move(endpoints)),
      clock_(std::move(clock)) {}

// With no client ID configured, the sign-in is refused with 503 before any state is stored. Only
// the challenge leaves in the URL; the verifier stays in pending_.
std::string OAuthClient::build_authorize_url() {
    if (!configured()) throw BridgeError("OAuth client ID is not configured.", 503);
    PkcePair pkce = make_pkce_pair();
    std::string state = make_state();
    const std::string url = authorize_url_for({.authorize_url = endpoints_.authorize_url,
                                               .client_id = client_id_,
                                               .redirect_uri = redirect_uri_,
                                               .scopes = scopes_,
                                               .state = state,
                                               .challenge = pkce.challenge});
    // Keyed by state so that exchange_code can find the verifier again; add also prunes expired
    // entries.
    pending_.add(std::move(state), std::move(pkce.verifier), now());
    return url;
}

// Exactly one client authentication per request: HTTP Basic with a secret, else client_id in the form.
http::HttpRequest OAuthClient::authenticated_post(const std::string& url, Form form) const {
    // form is taken by value so that client_id can be appended without touching the caller's list.
    http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    if (!client_secret_.empty()) {
        request.headers.push_back({"Authorization", basic_auth_header(client_id_, client_secret_)});
    } else {
        form.emplace_back("client_id", client_id_);
    }
    request.body = http::form_encode(form);
    return request;
}

// Only the two transport-level failures are converted here. A non-200 status comes back as an
// ordinary response for the caller to judge.
asio::awaitable<http::HttpResponse> OAuthClient::exchange(const http::HttpRequest& request, std::string_view what) {
    try {
        co_return co_await http_.send(request);
    } catch (const http::HttpTransportError& failure) {
        throw BridgeError(std::string(what) + " failed: " + transport_detail(failure), 502);
    } catch (const http::HttpBodyTooLarge& too_large) {
        throw BridgeError(std::string(what) + " failed: " + too_large.what(), 502);
    }
}

asio::awaitable<OAuthTokens> OAuthClient::token_request(Form form) {
    const http::HttpRequest request = authenticated_post(endpoints_.token_url, std::move(form));
    const http::HttpResponse response = co_await exchange(request, "OAuth token request");
    if (response.status != 200) {
        // 400/401/403 mean the grant itself was refused: the token provider signs out on those.
        const bool refused = response.status == 400 || response.status == 401 || response.status == 403;
        // Any other failing status, such as a 5xx, becomes 502, so it reads as an upstream fault
        // rather than a refused grant.
        throw BridgeError("OAuth token endpoint returned HTTP " + std::to_string(response.status) + ": " +
                              upstream_detail(response, OAUTH_DETAIL_CHARS),
                          refused ? 401 : 502);
    }
    // expires_at is computed from the clock at the moment the answer arrives.
    co_return parse_token_response(response.body, now());
}

asio::awaitable<OAuthTokens> OAuthClient::exchange_code(std::string code, std::string state) {
    // take removes the state it finds, so redeeming the same state a second time fails here with
    // 400.
    auto verifier = pending_.take(state, now());
    if (!verifier) throw BridgeError("OAuth state is unknown or expired. Restart sign-in.", 400);
    // Named first: GCC 12 miscompiles braced lists of string literals inside a co_await expression.
    Form form{{"grant_type", "authorization_code"}, {"code", std::move(code)}, {"redirect_uri", redirect_uri_},
              {"code_verifier", std::move(*verifier)}};
    OAuthTokens tokens = co_await token_request(std::move(form));
    // resolve_identity swallows its failures. With an empty Identity, the permission check below
    // runs without an owner filter.
    Identity identity = co_await resolve_identity(tokens.access_token);
    // Named first: GCC 12 miscompiles a co_await inside an if condition.
    const bool granted = co_await creator_permission_granted(tokens.access_token, identity.user_id);
    if (!granted) {
        // Revokes the refresh token when one was issued, else the access token, before refusing
        // with 403.
        co_await revoke(tokens.token_for_revoke());
        throw BridgeError(CREATOR_PERMISSION_REQUIRED_MESSAGE, 403);
    }
    // The identity is attached only after the creator check has passed.
    tokens.user_id = std::move(identity.user_id);
    tokens.username = std::move(identity.username);
    tokens.creator_authorized = true;
    co_return tokens;
}

asio::awaitable<OAuthTokens> OAuthClient::refresh(OAuthTokens tokens) {
    // Fails with 401 without any network call when there is nothing to refresh with.
    if (tokens.refresh_token.empty()) throw BridgeError("No refresh token available. Sign in again.", 401);
    Form form{{"grant_type", "refresh_token"}, {"refresh_token", tokens.refresh_token}};
    OAuthTokens fresh = co_await token_request(std::move(form));
    // Keeps the old refresh token when the answer omits a new one, and keeps the old scope in the
    // same way.
    if (fresh.refresh_token.empty()) fresh.refresh_token = std::move(tokens.refresh_token);
    if (fresh.scope.empty()) fresh.scope = std::move(tokens.scope);
    // parse_token_response leaves the identity empty, so identity and creator_authorized are
    // copied from the old set.
    fresh.user_id = std::move(tokens.user_id);
    fresh.username = std::move(tokens.username);
    fresh.creator_authorized = tokens.creator_authorized;
    co_return fresh;
}

asio::awaitable<void> OAuthClient::revoke(std::string token) {
    // An empty token sends nothing.
    if (token.empty()) co_return;
    const http::HttpRequest request = authenticated_post(endpoints_.revoke_url, {{"token", std::move(token)}});
    try {
        co_await http_.send(request);
    } catch (const http::HttpTransportError&) {
        // Revoking is a courtesy to Roblox; the sign-out goes on regardless.
    } catch (const http::HttpBodyTooLarge&) {
    }
}

asio::awaitable<Json> OAuthClient::userinfo(std::string access_token) {
    // Unlike the POSTs, this request does not go through exchange, so transport and oversize
    // failures propagate as they are; resolve_identity catches them.
    http::HttpRequest request;
    request.url = endpoints_.userinfo_url;
    request.headers.push_back({"Authorization", "Bearer " + access_token});
    const http::HttpResponse response = co_await http_.send(request);
    if (response.status != 200)
        throw BridgeError("OAuth userinfo failed: HTTP " + std::to_string(response.status) + ".", 502);
    Json info = json_text::parse(response.body, json_text::Bom::accept);
    // A JSON array or scalar becomes an empty object, so identity_from_userinfo reads both fields
    // as absent.
    co_return info.is_object() ? std::move(info) : Json::object();
}

asio::awaitable<Identity> OAuthClient::resolve_identity(std::string access_token) {
    try {
        co_return identity_from_userinfo(co_await userinfo(std::move(access_token)));
    } catch (const BridgeError&) {
    } catch (const http::HttpTransportError&) {
    } catch (const http::HttpBodyTooLarge&) {
    } catch (const json_text::JsonParseError&) {
    }
    // The sign-in works without a name; only the creator check below may refuse it.
    co_return Identity{};
}

asio::awaitable<bool> OAuthClient::creator_permission_granted(std::string access_token,
                                                              std::optional<std::string> user_id) {
    // The access token is posted to the resources endpoint with the same client authentication as
    // the token requests.
    const http::HttpRequest request = authenticated_post(endpoints_.resources_url, {{"token", std::move(access_token)}});
    const http::HttpResponse response = co_await exchange(request, "OAuth permission check");
    // 401 or 403 count as no permission rather than as an error, which makes exchange_code revoke
    // the tokens and answer 403.
    if (response.status == 401 || response.status == 403) co_return false;
    if (response.status != 200)
        throw BridgeError("OAuth resources endpoint returned HTTP " + std::to_string(response.status) + ": " +
                              upstream_detail(response, OAUTH_DETAIL_CHARS),
                          502);
    // A 200 answer that is not JSON throws 502 from creator_permission_in.
    co_return creator_permission_in(response.body, user_id);
}

}  // namespace zelvo
