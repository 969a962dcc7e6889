// The one holder of the signed-in user's token set: loads it at start, hands out live access tokens,
// refreshes them one at a time (Roblox refresh tokens are single-use) and keeps every new set on disk.
#pragma once

#include "roblox/async_mutex.hpp"
#include "roblox/oauth.hpp"
#include "roblox/oauth_tokens.hpp"
#include "roblox/secret_store.hpp"

#include <boost/asio/any_io_executor.hpp>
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
    // dropped, its file deleted, and requires_reauthorization() reports it. Later writes and deletions of
    // the file (and the platform's secret store calls they make) run on `writer`, which takes them in
    // the order they were handed over: a strand, or the loop itself.
    TokenProvider(OAuthClient& oauth, SecretStore store, boost::asio::any_io_executor writer,
                  std::optional<OAuthTokens> initial = std::nullopt);

    bool configured() const noexcept { return tokens_ != nullptr; }
    bool requires_reauthorization() const noexcept { return requires_reauthorization_; }
    std::optional<std::string> current_user_id() const;
    std::optional<std::string> current_username() const;
    // The refresh token of the held set, else its access token.
    std::optional<std::string> access_token_for_revoke() const;

    // Holds and persists the set of a completed sign-in; refuses one without creator authorization (403).
    // The set is held at once, the file written when this completes.
    boost::asio::awaitable<void> set_tokens(OAuthTokens tokens);
    // Signs out: forgets the set at once and deletes the token file.
    boost::asio::awaitable<void> clear();

    // A live access token, refreshed first when it expires within 60 s.
    boost::asio::awaitable<std::string> get();
    // A new access token after Roblox rejected the current one; concurrent callers share one refresh.
    boost::asio::awaitable<std::string> force_refresh();

private:
    using Held = std::shared_ptr<const OAuthTokens>;

    // Refreshes `current`, the held set, under the refresh lock; a refusal (400/401/403) signs out first.
    boost::asio::awaitable<std::string> refresh_held(Held current);
    boost::asio::awaitable<void> hold(OAuthTokens tokens);
    void forget();
    // Deletes the file and what the platform keeps for it, on the writer.
    boost::asio::awaitable<void> delete_file();

    OAuthClient& oauth_;
    SecretStore store_;
    boost::asio::any_io_executor writer_;
    Held tokens_;  // replaced whole, never changed in place; identity tells refreshed sets apart
    bool requires_reauthorization_ = false;
    AsyncMutex refresh_lock_;
};

}  // namespace zelvo
