#include "roblox/expect_error.hpp"
#include "roblox/fake_cloud.hpp"
#include "roblox/oauth.hpp"

#include <boost/url/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run;

constexpr const char* REDIRECT_URI = "http://localhost:5331/oauth/callback";

class OAuthClientTest : public testing::FakeCloudTest {
protected:
    OAuthClient client(std::string secret = "") {
        return OAuthClient(http_, "zelvo-test-client", std::move(secret), REDIRECT_URI, DEFAULT_OAUTH_SCOPES,
                           cloud_->endpoints(), [this] { return now_; });
    }

    // The browser's round trip through Roblox's consent page: the code and state it returns with.
    std::pair<std::string, std::string> consent(const std::string& authorize_url) {
        const auto [status, location] = cloud_->get_without_redirect(authorize_url);
        EXPECT_EQ(status, 302);
        const auto target = boost::urls::parse_uri(location).value();
        EXPECT_EQ(std::string(target.encoded_origin()) + std::string(target.encoded_path()), REDIRECT_URI);
        return {(*target.params().find("code")).value, (*target.params().find("state")).value};
    }

    // The form fields (names) of each request to the path.
    std::vector<std::vector<std::string>> form_names(std::string_view path) {
        std::vector<std::vector<std::string>> forms;
        for (const Json& request : cloud_->requests_to(path)) {
            std::vector<std::string> names;
            for (const Json& field : request["form"]) names.push_back(field[0]);
            forms.push_back(names);
        }
        return forms;
    }

    void expect_no_violations() { EXPECT_EQ(cloud_->requests()["violations"], Json::array()); }

    boost::asio::io_context io_;
    http::HttpClient http_{io_, {.timeout_seconds = 0.5}};
    double now_ = 1'700'000'000.25;
};

OAuthTokens with_refresh_token(std::string refresh_token) {
    OAuthTokens tokens;
    tokens.access_token = "old-access";
    tokens.refresh_token = std::move(refresh_token);
    tokens.scope = "old scope";
    tokens.user_id = "1234567";
    tokens.username = "zed";
    return tokens;
}

TEST_F(OAuthClientTest, SignInExchangesTheCodeForAnAuthorizedSetWithTheIdentity) {
    OAuthClient oauth = client();
    EXPECT_TRUE(oauth.configured());
    const auto [code, state] = consent(oauth.build_authorize_url());
    EXPECT_EQ(oauth.pending_count(), 1u);

    const OAuthTokens tokens = run(io_, oauth.exchange_code(code, state));
    EXPECT_THAT(tokens.access_token, StartsWith("at-"));
    EXPECT_THAT(tokens.refresh_token, StartsWith("rt-"));
    EXPECT_EQ(tokens.expires_at, now_ + 900);
    EXPECT_EQ(tokens.scope, "openid profile asset:read asset:write");
    EXPECT_EQ(tokens.user_id, "1234567");
    EXPECT_EQ(tokens.username, "zelvo_tester");
    EXPECT_TRUE(tokens.creator_authorized);
    EXPECT_EQ(oauth.pending_count(), 0u);

    // A public client: client_id last in every form and no Authorization header.
    EXPECT_THAT(form_names("/oauth/v1/token"),
                ElementsAre(ElementsAre("grant_type", "code", "redirect_uri", "code_verifier", "client_id")));
    EXPECT_THAT(form_names("/oauth/v1/token/resources"), ElementsAre(ElementsAre("token", "client_id")));
    for (const Json& request : cloud_->requests_to("/oauth/v1/token"))
        EXPECT_FALSE(request["headers"].contains("authorization"));
    EXPECT_TRUE(cloud_->requests_to("/oauth/v1/token/revoke").empty());
    expect_no_violations();
}

TEST_F(OAuthClientTest, AConfiguredSecretAuthenticatesWithBasicAndNeverAlsoWithTheId) {
    cloud_->config({{"client_secret", "s3cr:t"}});
    OAuthClient oauth = client("s3cr:t");
    const auto [code, state] = consent(oauth.build_authorize_url());
    const OAuthTokens tokens = run(io_, oauth.exchange_code(code, state));
    run(io_, oauth.revoke(tokens.refresh_token));

    EXPECT_THAT(form_names("/oauth/v1/token"), ElementsAre(ElementsAre("grant_type", "code", "redirect_uri", "code_verifier")));
    EXPECT_THAT(form_names("/oauth/v1/token/revoke"), ElementsAre(ElementsAre("token")));
    for (const Json& request : cloud_->requests_to("/oauth/v1/token"))
        EXPECT_EQ(request["headers"]["authorization"], "Basic emVsdm8tdGVzdC1jbGllbnQ6czNjcjp0");
    expect_no_violations();
}

TEST_F(OAuthClientTest, AStateIsUsableOnceAndForSixHundredSeconds) {
    OAuthClient oauth = client();
    const auto [code, state] = consent(oauth.build_authorize_url());
    run(io_, oauth.exchange_code(code, state));
    const auto replay = [&] { run(io_, oauth.exchange_code(code, state)); };
    testing::expect_error(replay, "OAuth state is unknown or expired. Restart sign-in.", 400);

    const std::string first = oauth.build_authorize_url();
    now_ += 600.0;
    const auto [late_code, late_state] = consent(oauth.build_authorize_url());
    const auto [old_code, old_state] = consent(first);
    run(io_, oauth.exchange_code(old_code, old_state));  // exactly 600 s old
    now_ += 600.5;
    testing::expect_error([&] { run(io_, oauth.exchange_code(late_code, late_state)); },
                          "OAuth state is unknown or expired. Restart sign-in.", 400);
    EXPECT_EQ(oauth.pending_count(), 0u);
    EXPECT_EQ(cloud_->requests_to("/oauth/v1/token").size(), 2u);
}

TEST_F(OAuthClientTest, WithoutAClientIdThereIsNoSignIn) {
    OAuthClient oauth(http_, "", "", REDIRECT_URI);
    EXPECT_FALSE(oauth.configured());
    testing::expect_error([&] { oauth.build_authorize_url(); }, "OAuth client ID is not configured.", 503);
}

TEST_F(OAuthClientTest, TokenEndpointFailures) {
    struct Case {
        Json fault;
        ::testing::Matcher<std::string> message;
        int status;
    };
    const std::string long_body(400, 'x');
    const Case cases[] = {
        {{{"status", 400}, {"body", "  invalid_grant: code expired \n"}, {"content_type", "text/plain"}},
         "OAuth token endpoint returned HTTP 400: invalid_grant: code expired", 401},
        {{{"status", 403}, {"body", long_body}}, "OAuth token endpoint returned HTTP 403: " + std::string(300, 'x'), 401},
        {{{"status", 401}, {"body", R"({"error": "invalid_client", "error_description": "Client credentials are incorrect"})"}},
         HasSubstr("Client credentials are incorrect"), 401},
        {{{"status", 500}, {"body", ""}}, "OAuth token endpoint returned HTTP 500: Internal Server Error", 502},
        {{{"status", 429}, {"body", "slow down"}}, "OAuth token endpoint returned HTTP 429: slow down", 502},
        {{{"status", 200}, {"body", "<html>"}}, "OAuth token response was not valid JSON.", 502},
        {{{"status", 200}, {"body", R"({"token_type": "Bearer"})"}}, "OAuth token response had no access token.", 502},
        {{{"reset", true}}, StartsWith("OAuth token request failed: "), 502},
        {{{"delay", 1.5}}, StartsWith("OAuth token request failed: "), 502},
        {{{"status", 200}, {"body_bytes", http::DEFAULT_MAX_BODY_BYTES + 1}},
         "OAuth token request failed: Response body exceeds " + std::to_string(http::DEFAULT_MAX_BODY_BYTES) + " bytes.", 502},
    };
    OAuthClient oauth = client();
    for (const auto& [fault, message, status] : cases) {
        SCOPED_TRACE(fault.dump());
        cloud_->faults("POST", "/oauth/v1/token", Json::array({fault}));
        testing::expect_error([&] { run(io_, oauth.refresh(with_refresh_token("rt-unknown"))); }, message, status);
    }
}

TEST_F(OAuthClientTest, RefreshKeepsIdentityAndWhatTheAnswerLeavesOut) {
    OAuthClient oauth = client();
    cloud_->faults("POST", "/oauth/v1/token",
                   Json::array({{{"status", 200}, {"content_type", "application/json"},
                                 {"body", R"({"access_token": "new-access", "expires_in": 60, "scope": ""})"}}}));
    const OAuthTokens fresh = run(io_, oauth.refresh(with_refresh_token("rt-old")));
    EXPECT_EQ(fresh.access_token, "new-access");
    EXPECT_EQ(fresh.refresh_token, "rt-old");
    EXPECT_EQ(fresh.scope, "old scope");
    EXPECT_EQ(fresh.expires_at, now_ + 60);
    EXPECT_EQ(fresh.user_id, "1234567");
    EXPECT_EQ(fresh.username, "zed");
    EXPECT_THAT(form_names("/oauth/v1/token"), ElementsAre(ElementsAre("grant_type", "refresh_token", "client_id")));

    const std::string minted = cloud_->control("/_control/tokens")["refresh_token"];
    const OAuthTokens rotated = run(io_, oauth.refresh(with_refresh_token(minted)));
    EXPECT_THAT(rotated.refresh_token, StartsWith("rt-"));
    EXPECT_NE(rotated.refresh_token, minted);
    EXPECT_EQ(rotated.scope, "openid profile asset:read asset:write");
    expect_no_violations();
}

TEST_F(OAuthClientTest, RefreshWithoutARefreshTokenSendsNothing) {
    OAuthClient oauth = client();
    testing::expect_error([&] { run(io_, oauth.refresh(with_refresh_token(""))); },
                          "No refresh token available. Sign in again.", 401);
    EXPECT_TRUE(cloud_->requests_to("/oauth*").empty());
}

TEST_F(OAuthClientTest, ASignInWithoutACreatorIsRefusedAndItsTokensRevoked) {
    struct Case {
        Json config;
        Json resources_fault;  // null: the fake's own answer
    };
    const Case cases[] = {
        {{{"grant_creator", false}}, nullptr},
        {{{"resource_owner_id", "999"}}, nullptr},
        {{{"resource_ids", Json::array({"", "  "})}}, nullptr},
        {Json::object(), {{"status", 401}, {"body", "{}"}}},
        {Json::object(), {{"status", 403}, {"body", ""}}},
    };
    for (const auto& [config, resources_fault] : cases) {
        SCOPED_TRACE(config.dump() + resources_fault.dump());
        cloud_->control("/_control/reset");
        cloud_->config(config);
        if (!resources_fault.is_null()) cloud_->faults("POST", "/oauth/v1/token/resources", Json::array({resources_fault}));
        OAuthClient oauth = client();
        const auto [code, state] = consent(oauth.build_authorize_url());
        testing::expect_error([&] { run(io_, oauth.exchange_code(code, state)); }, CREATOR_PERMISSION_REQUIRED_MESSAGE, 403);

        const auto revokes = cloud_->requests_to("/oauth/v1/token/revoke");
        ASSERT_EQ(revokes.size(), 1u);
        EXPECT_THAT(revokes[0]["form"][0][1].get<std::string>(), StartsWith("rt-"));
        expect_no_violations();
    }
}

TEST_F(OAuthClientTest, AFailedPermissionCheckRevokesNothing) {
    struct Case {
        Json fault;
        ::testing::Matcher<std::string> message;
    };
    const Case cases[] = {
        {{{"status", 500}, {"body", ""}}, "OAuth resources endpoint returned HTTP 500: Internal Server Error"},
        {{{"status", 200}, {"body", "<html>"}}, "OAuth resources response was not valid JSON."},
        {{{"reset", true}}, StartsWith("OAuth permission check failed: ")},
        {{{"status", 200}, {"body_bytes", http::DEFAULT_MAX_BODY_BYTES + 1}},
         "OAuth permission check failed: Response body exceeds " + std::to_string(http::DEFAULT_MAX_BODY_BYTES) + " bytes."},
    };
    for (const auto& [fault, message] : cases) {
        SCOPED_TRACE(fault.dump());
        cloud_->control("/_control/reset");
        cloud_->faults("POST", "/oauth/v1/token/resources", Json::array({fault}));
        OAuthClient oauth = client();
        const auto [code, state] = consent(oauth.build_authorize_url());
        testing::expect_error([&] { run(io_, oauth.exchange_code(code, state)); }, message, 502);
        EXPECT_TRUE(cloud_->requests_to("/oauth/v1/token/revoke").empty());
    }
}

TEST_F(OAuthClientTest, AnUnreadableIdentityLeavesTheSignInWithoutNames) {
    for (const Json& fault : {Json{{"status", 500}, {"body", ""}}, Json{{"status", 200}, {"body", "nope"}},
                              Json{{"reset", true}}}) {
        SCOPED_TRACE(fault.dump());
        cloud_->control("/_control/reset");
        // With no user ID known, the owner of a resource entry is not looked at.
        cloud_->config({{"resource_owner_id", "999"}});
        cloud_->faults("GET", "/oauth/v1/userinfo", Json::array({fault}));
        OAuthClient oauth = client();
        const auto [code, state] = consent(oauth.build_authorize_url());
        const OAuthTokens tokens = run(io_, oauth.exchange_code(code, state));
        EXPECT_EQ(tokens.user_id, std::nullopt);
        EXPECT_EQ(tokens.username, std::nullopt);
        EXPECT_TRUE(tokens.creator_authorized);
    }
}

TEST_F(OAuthClientTest, UserinfoObjectOrEmpty) {
    OAuthClient oauth = client();
    const std::string access = cloud_->control("/_control/tokens")["access_token"];
    EXPECT_EQ(run(io_, oauth.userinfo(access))["sub"], "1234567");
    cloud_->faults("GET", "/oauth/v1/userinfo", Json::array({{{"status", 200}, {"body", "[1, 2]"}}}));
    EXPECT_EQ(run(io_, oauth.userinfo(access)), Json::object());
    testing::expect_error([&] { run(io_, oauth.userinfo("not-a-token")); }, "OAuth userinfo failed: HTTP 401.", 502);
}

TEST_F(OAuthClientTest, RevokeNeverFails) {
    OAuthClient oauth = client();
    run(io_, oauth.revoke(""));
    EXPECT_TRUE(cloud_->requests_to("/oauth*").empty());
    cloud_->faults("POST", "/oauth/v1/token/revoke", Json::array({{{"reset", true}}, {{"status", 500}}}));
    run(io_, oauth.revoke("rt-1"));
    run(io_, oauth.revoke("rt-2"));
    EXPECT_THAT(form_names("/oauth/v1/token/revoke"), ElementsAre(ElementsAre("token", "client_id"), ElementsAre("token", "client_id")));
}

}  // namespace
}  // namespace zelvo
