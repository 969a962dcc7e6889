// The one holder of the signed-in user's token set: loads it at start, hands out live access tokens,
// refreshes them one at a time (Roblox refresh tokens are single-use) and keeps every new set on disk.
#pragma once

#include "roblox/async_mutex.hpp"
#include "roblox/oauth.hpp"
#include "roblox/oauth_tokens.hpp"
#include "roblox/secret_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelvo {

// Used from the event loop only.
class TokenProvider {
public:
    // Loads the stored set unless `initial` is given. A stored set without creator authorization is
    // dropped, its file deleted, and requires_reauthorization() reports it.
    TokenProvider(OAuthClient& oauth, SecretStore store, std::optional<OAuthTokens> initial = std::nullopt);

    bool configured() const noexcept { return tokens_ != nullptr; }
    bool requires_reauthorization() const noexcept { return requires_reauthorization_; }
    std::optional<std::string> current_user_id() const;
    std::optional<std::string> current_username() const;
    // The refresh token of the held set, else its access token.
    std::optional<std::string> access_token_for_revoke() const;

    // Holds and persists the set of a completed sign-in; refuses one without creator authorization (403).
    void set_tokens(OAuthTokens tokens);
    // Signs out: forgets the set and deletes the token file.
    void clear();

    // A live access token, refreshed first when it expires within 60 s.
    boost::asio::awaitable<std::string> get();
    // A new access token after Roblox rejected the current one; concurrent callers share one refresh.
    boost::asio::awaitable<std::string> force_refresh();

private:
    using Held = std::shared_ptr<const OAuthTokens>;

    // Refreshes `current`, the held set, under the refresh lock; a refusal (400/401/403) signs out first.
    boost::asio::awaitable<std::string> refresh_held(Held current);
    void hold(OAuthTokens tokens);

    OAuthClient& oauth_;
    SecretStore store_;
    Held tokens_;  // replaced whole, never changed in place; identity tells refreshed sets apart
    bool requires_reauthorization_ = false;
    AsyncMutex refresh_lock_;
};

}  // namespace zelvo
