// A test suite signed in to the fake Roblox cloud: a live token set (the fake's user, 900 s left) held by
// a token provider whose file is sealed by the tagging stand-in in a scratch folder.
#pragma once

#include "importing/scratch_dir.hpp"
#include "roblox/fake_cloud.hpp"
#include "roblox/fake_protector.hpp"
#include "roblox/token_provider.hpp"

namespace zelvo::testing {

class SignedInTest : public FakeCloudTest {
protected:
    void SetUp() override {
        FakeCloudTest::SetUp();
        const Json minted = cloud_->control("/_control/tokens");
        OAuthTokens tokens;
        tokens.access_token = minted["access_token"];
        tokens.refresh_token = minted["refresh_token"];
        tokens.expires_at = oauth_.now() + 900;
        tokens.user_id = "1234567";
        tokens.username = "zelvo_tester";
        run(io_, tokens_.set_tokens(tokens));
    }

    testing_support::ScratchDir dir_;
    boost::asio::io_context io_;
    http::HttpClient http_{io_, {.timeout_seconds = 0.5}};
    OAuthClient oauth_{http_, "zelvo-test-client", "", "http://localhost:5331/oauth/callback", DEFAULT_OAUTH_SCOPES,
                       cloud_->endpoints()};
    TokenProvider tokens_{oauth_, SecretStore(dir_ / "oauth-tokens.bin", std::make_shared<TaggingProtector>()),
                          io_.get_executor(), std::nullopt};
};

}  // namespace zelvo::testing
