#include "roblox/token_provider.hpp"

#include "core/errors.hpp"
#include "support/worker.hpp"

#include <exception>
#include <system_error>

namespace zelvo {
namespace asio = boost::asio;
namespace {

constexpr const char* NOT_SIGNED_IN = "Not signed in to Roblox. Complete OAuth sign-in.";

}  // namespace

TokenProvider::TokenProvider(OAuthClient& oauth, SecretStore store, asio::any_io_executor writer,
                             std::optional<OAuthTokens> initial)
    : oauth_(oauth), store_(std::move(store)), writer_(std::move(writer)) {
    if (!initial) {
        if (const auto text = store_.load()) initial = OAuthTokens::from_json(*text);
    }
    if (initial && !initial->creator_authorized) {
        requires_reauthorization_ = true;
        store_.clear();
        return;
    }
    if (initial) tokens_ = std::make_shared<const OAuthTokens>(std::move(*initial));
}

std::optional<std::string> TokenProvider::current_user_id() const {
    return tokens_ ? tokens_->user_id : std::nullopt;
}

std::optional<std::string> TokenProvider::current_username() const {
    return tokens_ ? tokens_->username : std::nullopt;
}

std::optional<std::string> TokenProvider::access_token_for_revoke() const {
    if (!tokens_) return std::nullopt;
    return tokens_->token_for_revoke();
}

asio::awaitable<void> TokenProvider::set_tokens(OAuthTokens tokens) {
    if (!tokens.creator_authorized) throw BridgeError(CREATOR_PERMISSION_REQUIRED_MESSAGE, 403);
    requires_reauthorization_ = false;
    co_await hold(std::move(tokens));
}

asio::awaitable<void> TokenProvider::clear() {
    forget();
    co_await delete_file();
}

void TokenProvider::forget() {
    tokens_.reset();
    requires_reauthorization_ = false;
}

// The work is named before it is awaited: GCC 12 destroys a lambda's captures twice when the lambda is
// a temporary inside the co_await expression.
asio::awaitable<void> TokenProvider::delete_file() {
    auto remove = [store = store_]() mutable { store.clear(); };
    co_await on_worker(writer_, std::move(remove));
}

// A file that cannot be written leaves the new set in memory until the bridge exits. The set is held
// before the write starts, so callers on the loop meanwhile see it; the writer keeps the files in the
// order of the changes.
asio::awaitable<void> TokenProvider::hold(OAuthTokens tokens) {
    tokens_ = std::make_shared<const OAuthTokens>(std::move(tokens));
    auto write = [store = store_, text = tokens_->to_json()]() mutable {
        try {
            store.save(text);
        } catch (const std::system_error&) {
        }
    };
    co_await on_worker(writer_, std::move(write));
}

asio::awaitable<std::string> TokenProvider::get() {
    const Held seen = tokens_;
    if (!seen) throw BridgeError(CREATOR_PERMISSION_REQUIRED_MESSAGE, 401);  // held sets are always authorized
    if (!seen->is_expiring(60.0, oauth_.now())) co_return seen->access_token;

    const AsyncMutex::Lock lock = co_await refresh_lock_.lock();
    const Held current = tokens_;
    if (!current) throw BridgeError(NOT_SIGNED_IN, 401);
    if (!current->is_expiring(60.0, oauth_.now())) co_return current->access_token;
    co_return co_await refresh_held(current);
}

asio::awaitable<std::string> TokenProvider::force_refresh() {
    const Held seen = tokens_;
    if (!seen) throw BridgeError(NOT_SIGNED_IN, 401);

    const AsyncMutex::Lock lock = co_await refresh_lock_.lock();
    const Held current = tokens_;
    if (!current) throw BridgeError(NOT_SIGNED_IN, 401);
    if (current != seen) co_return current->access_token;  // refreshed by another caller meanwhile
    co_return co_await refresh_held(current);
}

asio::awaitable<std::string> TokenProvider::refresh_held(Held current) {
    OAuthTokens fresh;
    std::exception_ptr refusal;  // Roblox refused the refresh token: signed out once the file is gone
    try {
        fresh = co_await oauth_.refresh(*current);
    } catch (const BridgeError& error) {
        const int status = error.status_code();
        if ((status != 400 && status != 401 && status != 403) || tokens_ != current) throw;
        forget();
        refusal = std::current_exception();
    }
    if (refusal) {
        co_await delete_file();
        std::rethrow_exception(refusal);
    }
    // A sign-out or a new sign-in that landed during the refresh wins over the refreshed set. The sign-out
    // revoked the old set only; the refreshed one would stay live at Roblox unless revoked here.
    if (tokens_ != current) {
        co_await oauth_.revoke(fresh.token_for_revoke());
        if (!tokens_) throw BridgeError(NOT_SIGNED_IN, 401);
        co_return tokens_->access_token;
    }
    const std::string access_token = fresh.access_token;
    co_await hold(std::move(fresh));
    co_return access_token;
}

}  // namespace zelvo
