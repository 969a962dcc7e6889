/*
 * Tests TokenProvider against the fake Roblox cloud, with the token file sealed by the tagging
 * protector in a scratch folder. Token sets are minted by the fake, so their refresh tokens are
 * accepted and rotated by the fake's token endpoint. The tests cover when a token is refreshed,
 * how concurrent callers share one refresh, and what a refused or failed refresh does to the
 * sign-in and the file. They also cover loading a stored set and the order in which file writes
 * land. `together` runs several coroutines on the shared loop and collects each result or error
 * text in argument order.
 */
#include "importing/scratch_dir.hpp"
#include "roblox/expect_error.hpp"
#include "roblox/fake_cloud.hpp"
#include "roblox/fake_protector.hpp"
#include "roblox/token_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace zelvo {
namespace {

namespace asio = boost::asio;
using ::testing::StartsWith;
using testing::run;
using testing::TaggingProtector;

// The message a force refresh gives when no set is held.
constexpr const char* NOT_SIGNED_IN = "Not signed in to Roblox. Complete OAuth sign-in.";

class TokenProviderTest : public testing::FakeCloudTest {
protected:
    // Each call builds a separate SecretStore over the same file and protector, so `stored` reads
    // what the provider actually wrote rather than its memory.
    SecretStore store() { return SecretStore(dir_ / "oauth-tokens.bin", protector_); }

    // A set that Roblox knows, expiring `seconds_left` from now.
    OAuthTokens live_tokens(double seconds_left) {
        // The control endpoint returns a token pair the fake will recognise on refresh and revoke.
        const Json minted = cloud_->control("/_control/tokens");
        OAuthTokens tokens;
        tokens.access_token = minted["access_token"];
        tokens.refresh_token = minted["refresh_token"];
        tokens.expires_at = oauth_.now() + seconds_left;
        tokens.user_id = "1234567";
        tokens.username = "zed";
        return tokens;
    }

    // Gives nullopt both when there is no file and when its text does not parse as a token set.
    std::optional<OAuthTokens> stored() {
        const auto text = store().load();
        return text ? OAuthTokens::from_json(*text) : std::nullopt;
    }

    // The count of refresh calls made so far, used to prove a refresh did or did not happen.
    std::size_t token_requests() { return cloud_->requests_to("/oauth/v1/token").size(); }

    // Runs the tasks together on the loop and returns what each gave or the message it failed with.
    template <typename... Tasks>
    std::vector<std::string> together(Tasks... started) {
        // The fold expression moves every started coroutine into the vector in argument order, so
        // `results[i]` matches the i-th argument whatever order they finish in.
        std::vector<asio::awaitable<std::string>> tasks;
        (tasks.push_back(std::move(started)), ...);
        std::vector<std::string> results(tasks.size());
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            // The handler captures `results` by reference; this holds because `io_.run()` below
            // returns only after every task has finished.
            asio::co_spawn(io_, std::move(tasks[i]), [&results, i](std::exception_ptr error, std::string token) {
                if (!error) {
                    results[i] = token;
                    return;
                }
                // A BridgeError becomes "error <status>: <message>", the form the sign-out test
                // compares against.
                try {
                    std::rethrow_exception(error);
                } catch (const BridgeError& e) {
                    results[i] = std::string("error ") + std::to_string(e.status_code()) + ": " + e.message();
                }
            });
        }
        // The context stops after each run and stays stopped, so it must be restarted before being
        // run again.
        io_.restart();
        io_.run();
        return results;
    }

    testing_support::ScratchDir dir_;
    std::shared_ptr<TaggingProtector> protector_ = std::make_shared<TaggingProtector>();
    asio::io_context io_;
    // The 0.5 s time-out is shorter than the fake's 1.5 s delay in the in-transit failure test, so
    // that request fails on the client side.
    http::HttpClient http_{io_, {.timeout_seconds = 0.5}};
    OAuthClient oauth_{http_, "zelvo-test-client", "", "http://localhost:5331/oauth/callback",
                       DEFAULT_OAUTH_SCOPES, cloud_->endpoints()};
};

// With 61 seconds left the token counts as fresh, while 60 seconds in the next test triggers a
// refresh; this pins the boundary.
TEST_F(TokenProviderTest, AFreshTokenIsHandedOutWithoutRefreshing) {
    const OAuthTokens tokens = live_tokens(61);
    TokenProvider provider(oauth_, store(), io_.get_executor(), tokens);
    EXPECT_EQ(run(io_, provider.get()), tokens.access_token);
    EXPECT_EQ(token_requests(), 0u);
}

TEST_F(TokenProviderTest, AnExpiringTokenIsRefreshedPersistedAndRotated) {
    const OAuthTokens tokens = live_tokens(60);
    TokenProvider provider(oauth_, store(), io_.get_executor(), tokens);
    // The refresh rotates both tokens and saves the new set before `get` returns.
    const std::string fresh = run(io_, provider.get());
    EXPECT_NE(fresh, tokens.access_token);
    EXPECT_EQ(token_requests(), 1u);
    // The saved set keeps the user id, and the username survives in memory, even though only the
    // tokens changed.
    const auto saved = stored();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->access_token, fresh);
    EXPECT_NE(saved->refresh_token, tokens.refresh_token);  // single use: Roblox sent the next one
    EXPECT_EQ(saved->user_id, "1234567");
    EXPECT_EQ(provider.current_username(), "zed");
    // The refreshed token is now fresh, so the second call makes no further token request.
    EXPECT_EQ(run(io_, provider.get()), fresh);
    EXPECT_EQ(token_requests(), 1u);
}

// Three gets and then two force refreshes each run concurrently. Each group must produce exactly
// one token request, and every caller must receive that request's token.
TEST_F(TokenProviderTest, ConcurrentCallersShareOneRefresh) {
    // The token endpoint answers slowly, so the second caller arrives while the first refresh is in flight.
    cloud_->faults("POST", "/oauth/v1/token", Json::array({{{"delay", 0.2}}, {{"delay", 0.2}}}));
    // Ten seconds left is inside the refresh window, so every `get` needs a refresh.
    TokenProvider provider(oauth_, store(), io_.get_executor(), live_tokens(10));
    const auto gets = together(provider.get(), provider.get(), provider.get());
    EXPECT_THAT(gets[0], StartsWith("at-"));
    EXPECT_EQ(gets[1], gets[0]);
    EXPECT_EQ(gets[2], gets[0]);
    EXPECT_EQ(token_requests(), 1u);

    // A force refresh always renews, even though the token from the gets is fresh, and concurrent
    // forced calls still share one request.
    const auto forced = together(provider.force_refresh(), provider.force_refresh());
    EXPECT_THAT(forced[0], StartsWith("at-"));
    EXPECT_NE(forced[0], gets[0]);
    EXPECT_EQ(forced[1], forced[0]);
    EXPECT_EQ(token_requests(), 2u);
    EXPECT_EQ(stored()->access_token, forced[0]);
    EXPECT_EQ(cloud_->requests()["violations"], Json::array());  // no refresh token spent twice
}

// The fake refuses the unknown refresh token with HTTP 400. The provider reports this as 401,
// drops the set and deletes its file.
TEST_F(TokenProviderTest, ARefusedRefreshSignsOutAndDeletesTheFile) {
    OAuthTokens tokens = live_tokens(5);
    tokens.refresh_token = "rt-that-roblox-does-not-know";
    // Starting empty and signing in through `set_tokens` also writes the file that the refusal
    // must later delete.
    TokenProvider provider(oauth_, store(), io_.get_executor(), std::nullopt);
    run(io_, provider.set_tokens(tokens));
    ASSERT_TRUE(std::filesystem::exists(dir_ / "oauth-tokens.bin"));

    testing::expect_error([&] { run(io_, provider.get()); }, StartsWith("OAuth token endpoint returned HTTP 400: "), 401);
    EXPECT_FALSE(provider.configured());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "oauth-tokens.bin"));
    // Once signed out this way, `get` and `force_refresh` fail with different messages, both with
    // status 401.
    testing::expect_error([&] { run(io_, provider.get()); }, CREATOR_PERMISSION_REQUIRED_MESSAGE, 401);
    testing::expect_error([&] { run(io_, provider.force_refresh()); }, NOT_SIGNED_IN, 401);
}

// Each fault makes the refresh fail as 502. The sign-in and the stored file stay as they were, so
// the unspent refresh token still works afterwards.
TEST_F(TokenProviderTest, ARefreshThatFailsInTransitKeepsTheSignIn) {
    const OAuthTokens tokens = live_tokens(5);
    TokenProvider provider(oauth_, store(), io_.get_executor(), std::nullopt);
    run(io_, provider.set_tokens(tokens));
    // The slow answer is a 503 too, so Roblox never spends the refresh token behind the client's back.
    for (const Json& fault : {Json{{"delay", 1.5}, {"status", 503}}, Json{{"status", 503}, {"body", ""}}}) {
        SCOPED_TRACE(fault.dump());
        cloud_->faults("POST", "/oauth/v1/token", Json::array({fault}));
        // Any message is accepted; only the 502 status is checked.
        testing::expect_error([&] { run(io_, provider.force_refresh()); }, ::testing::_, 502);
        EXPECT_TRUE(provider.configured());
        EXPECT_EQ(stored()->access_token, tokens.access_token);
    }
    EXPECT_NE(run(io_, provider.get()), tokens.access_token);  // the refresh token was never spent
}

// The refresh takes 0.3 s, and the sign-out lands at 100 ms while it is in flight. The pending
// `get` must then fail as not signed in, and the refresh's result must not be stored or kept in
// memory.
TEST_F(TokenProviderTest, ASignOutDuringARefreshIsNotUndone) {
    cloud_->faults("POST", "/oauth/v1/token", Json::array({{{"delay", 0.3}}}));
    TokenProvider provider(oauth_, store(), io_.get_executor(), std::nullopt);
    const OAuthTokens signed_in = live_tokens(5);
    run(io_, provider.set_tokens(signed_in));
    // Returns a string only so it fits `together`, which expects every task to yield one.
    auto sign_out_later = [&]() -> asio::awaitable<std::string> {
        asio::steady_timer timer(io_, std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
        co_await provider.clear();
        co_return "signed out";
    };
    const auto results = together(provider.get(), sign_out_later());
    EXPECT_EQ(results[0], std::string("error 401: ") + NOT_SIGNED_IN);
    EXPECT_FALSE(provider.configured());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "oauth-tokens.bin"));

    // The set the refresh brought is revoked, not dropped alive: its refresh token is no longer accepted.
    const auto revokes = cloud_->requests_to("/oauth/v1/token/revoke");
    ASSERT_EQ(revokes.size(), 1u);
    const std::string revoked = revokes[0]["form"][0][1];
    EXPECT_NE(revoked, signed_in.refresh_token);
    OAuthTokens dropped = signed_in;
    dropped.refresh_token = revoked;
    // Refreshing with that revoked token is refused, proving the revoke took effect at the fake.
    testing::expect_error([&] { run(io_, oauth_.refresh(dropped)); }, ::testing::HasSubstr("Invalid refresh token"), 401);
}

// The three-argument constructor loads the set from the store.
TEST_F(TokenProviderTest, StartsFromTheStoredSet) {
    OAuthTokens tokens = live_tokens(900);
    store().save(tokens.to_json());
    const TokenProvider provider(oauth_, store(), io_.get_executor());
    EXPECT_TRUE(provider.configured());
    EXPECT_FALSE(provider.requires_reauthorization());
    EXPECT_EQ(provider.current_user_id(), "1234567");
    // `access_token_for_revoke` yields the refresh token when the set has one; the
    // SetTokensAndClear test shows it falls back to the access token when the refresh token is
    // empty.
    EXPECT_EQ(provider.access_token_for_revoke(), tokens.refresh_token);
}

// The stored JSON lacks the creator authorization and user fields. Such a set is not loaded, its
// file is deleted and the provider is marked as needing reauthorization.
TEST_F(TokenProviderTest, AStoredSetWithoutCreatorAuthorizationIsDiscarded) {
    store().save(R"({"access_token": "at", "refresh_token": "rt", "expires_at": 1e+16})");
    const TokenProvider provider(oauth_, store(), io_.get_executor());
    EXPECT_FALSE(provider.configured());
    EXPECT_TRUE(provider.requires_reauthorization());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "oauth-tokens.bin"));
    EXPECT_EQ(provider.current_user_id(), std::nullopt);
}

// Empty, non-sealed, and sealed-but-invalid contents all leave the provider signed out. Unlike a
// set lacking authorization, they do not set the reauthorization mark.
TEST_F(TokenProviderTest, AnUnreadableFileMeansNoSignIn) {
    for (const char* content : {"", "garbage", "SEALED[oauth-tokens.bin]}{", "SEALED[oauth-tokens.bin]}\"\":\"nekot_sseca\"{"}) {
        std::ofstream(dir_ / "oauth-tokens.bin", std::ios::binary) << content;
        const TokenProvider provider(oauth_, store(), io_.get_executor());
        EXPECT_FALSE(provider.configured()) << content;
        EXPECT_FALSE(provider.requires_reauthorization()) << content;
    }
}

// A set without creator authorization is refused with 403 before anything is kept. A set with an
// empty refresh token is accepted and stored exactly as given.
TEST_F(TokenProviderTest, SetTokensAndClear) {
    TokenProvider provider(oauth_, store(), io_.get_executor(), std::nullopt);
    OAuthTokens refused = live_tokens(900);
    refused.creator_authorized = false;
    testing::expect_error([&] { run(io_, provider.set_tokens(refused)); }, CREATOR_PERMISSION_REQUIRED_MESSAGE, 403);
    EXPECT_FALSE(provider.configured());

    OAuthTokens tokens = live_tokens(900);
    tokens.refresh_token.clear();
    run(io_, provider.set_tokens(tokens));
    EXPECT_TRUE(provider.configured());
    EXPECT_EQ(provider.access_token_for_revoke(), tokens.access_token);
    EXPECT_EQ(stored()->to_json(), tokens.to_json());

    // `clear` removes the set from memory and deletes the file, so nothing is left to revoke.
    run(io_, provider.clear());
    EXPECT_FALSE(provider.configured());
    EXPECT_EQ(provider.access_token_for_revoke(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "oauth-tokens.bin"));
}

// File writes run on a strand of a two-thread pool while the calls are spawned on `io_` without
// awaiting one another. Only if the writes keep call order does the file end in the last change's
// state. Twenty rounds give reordering repeated chances to show.
TEST_F(TokenProviderTest, FileChangesLandInTheOrderTheyWereMadeOnAStrandOfWorkers) {
    asio::thread_pool workers(2);
    TokenProvider provider(oauth_, store(), asio::make_strand(workers), std::nullopt);
    const OAuthTokens first = live_tokens(900);
    const OAuthTokens second = live_tokens(900);
    // Started together, without waiting for one another: only the writer's order keeps the last change last.
    const auto change = [&](std::function<asio::awaitable<void>()> step) {
        // Detached: an error from a step is dropped, and only the file state is checked.
        asio::co_spawn(io_, step(), asio::detached);
    };
    for (int round = 0; round < 20; ++round) {
        change([&] { return provider.set_tokens(first); });
        change([&] { return provider.clear(); });
        change([&] { return provider.set_tokens(second); });
        io_.restart();
        io_.run();
        ASSERT_EQ(stored()->access_token, second.access_token) << "round " << round;
        change([&] { return provider.set_tokens(first); });
        change([&] { return provider.clear(); });
        io_.restart();
        io_.run();
        ASSERT_FALSE(std::filesystem::exists(dir_ / "oauth-tokens.bin")) << "round " << round;
    }
    EXPECT_FALSE(provider.configured());
    // The pool's threads are joined before the provider and the rest of the fixture are destroyed.
    workers.join();
}

// With the protector refusing to seal, the write fails. The set stays in memory and keeps serving
// its token, and no file is created.
TEST_F(TokenProviderTest, AFileThatCannotBeWrittenLeavesTheSetInMemory) {
    protector_->refuse = true;
    TokenProvider provider(oauth_, store(), io_.get_executor(), std::nullopt);
    const OAuthTokens tokens = live_tokens(900);
    run(io_, provider.set_tokens(tokens));
    EXPECT_TRUE(provider.configured());
    EXPECT_EQ(run(io_, provider.get()), tokens.access_token);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "oauth-tokens.bin"));
}

TEST_F(TokenProviderTest, ANewSignInClearsTheReauthorizationMark) {
    // A stored set holding only an access token is discarded on load, like any set lacking
    // authorization, which sets the reauthorization mark.
    store().save(R"({"access_token": "at"})");
    TokenProvider provider(oauth_, store(), io_.get_executor());
    ASSERT_TRUE(provider.requires_reauthorization());
    run(io_, provider.set_tokens(live_tokens(900)));
    EXPECT_FALSE(provider.requires_reauthorization());
}

}  // namespace
}  // namespace zelvo
