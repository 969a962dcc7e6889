#include "roblox/expect_error.hpp"
#include "roblox/oauth_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace zelvo {
namespace {

using ::testing::MatchesRegex;

std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Base64, UrlSafeUnpaddedAndStandardPadded) {
    EXPECT_EQ(b64url(bytes("")), "");
    EXPECT_EQ(b64url(bytes("f")), "Zg");
    EXPECT_EQ(b64url(bytes("fo")), "Zm8");
    EXPECT_EQ(b64url(bytes("foo")), "Zm9v");
    EXPECT_EQ(b64url(bytes("\xfb\xff\xbf")), "-_-_");
    EXPECT_EQ(b64(bytes("\xfb\xff\xbf")), "+/+/");
    EXPECT_EQ(b64(bytes("fo")), "Zm8=");
}

TEST(Pkce, ChallengeIsTheS256OfTheVerifier) {
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshValuesHaveFixedLengthsAndNeverRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const PkcePair pair = make_pkce_pair();
        const std::string state = make_state();
        EXPECT_THAT(pair.verifier, MatchesRegex("[A-Za-z0-9_-]{86}"));
        EXPECT_THAT(pair.challenge, MatchesRegex("[A-Za-z0-9_-]{43}"));
        EXPECT_THAT(state, MatchesRegex("[A-Za-z0-9_-]{32}"));
        EXPECT_EQ(pair.challenge, pkce_challenge(pair.verifier));
        EXPECT_TRUE(seen.insert(pair.verifier).second);
        EXPECT_TRUE(seen.insert(state).second);
    }
}

TEST(AuthorizeUrl, KeysInOrderAndFormEncoded) {
    const std::string url = authorize_url_for({.authorize_url = "https://apis.roblox.com/oauth/v1/authorize",
                                               .client_id = "123",
                                               .redirect_uri = "http://localhost:5331/oauth/callback",
                                               .scopes = "openid profile asset:read asset:write",
                                               .state = "st_-",
                                               .challenge = "ch~."});
    EXPECT_EQ(url,
              "https://apis.roblox.com/oauth/v1/authorize?client_id=123"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A5331%2Foauth%2Fcallback"
              "&scope=openid+profile+asset%3Aread+asset%3Awrite&response_type=code"
              "&prompt=select_account+consent&state=st_-&code_challenge=ch~.&code_challenge_method=S256");
    const std::string odd = authorize_url_for({.authorize_url = "http://x/a", .client_id = "é&=+", .redirect_uri = "",
                                               .scopes = "", .state = "", .challenge = ""});
    EXPECT_THAT(odd, ::testing::StartsWith("http://x/a?client_id=%C3%A9%26%3D%2B&redirect_uri=&scope=&"));
}

TEST(BasicAuth, JoinsIdAndSecretWithoutFormEncoding) {
    EXPECT_EQ(basic_auth_header("client", "s3cr:t é"), "Basic Y2xpZW50OnMzY3I6dCDDqQ==");
}

TEST(PendingStates, UsableOnceAndForSixHundredSeconds) {
    PendingStates pending;
    pending.add("a", "verifier-a", 1000.0);
    pending.add("b", "verifier-b", 1000.5);
    EXPECT_EQ(pending.take("a", 1600.0), "verifier-a");  // exactly 600 s old: still valid
    EXPECT_EQ(pending.take("a", 1600.0), std::nullopt);  // used once
    EXPECT_EQ(pending.take("b", 1600.51), std::nullopt); // older than 600 s
    EXPECT_EQ(pending.size(), 0u);

    pending.add("c", "verifier-c", 0.0);
    pending.add("d", "verifier-d", 601.0);  // adding prunes what expired
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.take("zzz", 601.0), std::nullopt);
    EXPECT_EQ(pending.take("d", 601.0), "verifier-d");
}

TEST(Identity, SubjectAndPreferredNameElseName) {
    struct Case {
        const char* info;
        std::optional<std::string> user_id, username;
    };
    const Case cases[] = {
        {R"({"sub": "42", "preferred_username": "zed", "name": "Zed"})", "42", "zed"},
        {R"({"sub": 42, "preferred_username": "", "name": "Zed"})", "42", "Zed"},
        {R"({"sub": null, "preferred_username": null, "name": false})", std::nullopt, std::nullopt},
        {R"({"sub": 0, "name": 1.0})", std::nullopt, "1.0"},
        {R"({})", std::nullopt, std::nullopt},
    };
    for (const auto& [info, user_id, username] : cases) {
        const Identity identity = identity_from_userinfo(Json::parse(info));
        EXPECT_EQ(identity.user_id, user_id) << info;
        EXPECT_EQ(identity.username, username) << info;
    }
}

TEST(CreatorPermission, SomeEntryOfTheUserListsAUsableCreatorId) {
    struct Case {
        const char* body;
        std::optional<std::string> user_id;
        bool granted;
    };
    const Case cases[] = {
        {R"({"resource_infos": [{"owner": {"id": "7", "type": "User"}, "resources": {"creator": {"ids": ["7"]}}}]})", "7", true},
        {R"({"resource_infos": [{"owner": {"id": 7}, "resources": {"creator": {"ids": ["7"]}}}]})", "7", true},
        // Creator IDs only under another owner.
        {R"({"resource_infos": [{"owner": {"id": "8"}, "resources": {"creator": {"ids": ["8"]}}}]})", "7", false},
        {R"({"resource_infos": [{"resources": {"creator": {"ids": ["8"]}}}]})", "7", false},
        // Without a user ID the owner is not looked at; an empty one counts as none.
        {R"({"resource_infos": [{"owner": {"id": "8"}, "resources": {"creator": {"ids": ["8"]}}}]})", std::nullopt, true},
        {R"({"resource_infos": [{"resources": {"creator": {"ids": ["8"]}}}]})", "", true},
        {R"({"resource_infos": [{"resources": {"creator": {"ids": ["", "  ", "\u3000"]}}}]})", std::nullopt, false},
        {R"({"resource_infos": [{"resources": {"creator": {"ids": ["\u200b"]}}}]})", std::nullopt, true},
        {R"({"resource_infos": [{"resources": {"creator": {"ids": [0]}}}]})", std::nullopt, true},
        {R"({"resource_infos": [{"resources": {"creator": {"ids": [null]}}}]})", std::nullopt, true},
        {R"({"resource_infos": [{"resources": {"creator": {"ids": []}}}]})", std::nullopt, false},
        {R"({"resource_infos": [{"resources": {"creator": {"ids": "7"}}}]})", std::nullopt, false},
        {R"({"resource_infos": [{"resources": {"creator": []}}]})", std::nullopt, false},
        {R"({"resource_infos": [{"resources": []}]})", std::nullopt, false},
        // Non-objects are skipped; a later entry may still grant.
        {R"({"resource_infos": [1, "x", null, {"resources": {"creator": {"ids": ["9"]}}}]})", std::nullopt, true},
        {R"({"resource_infos": {}})", std::nullopt, false},
        {R"({"resource_infos": []})", std::nullopt, false},
        {R"([{"resources": {"creator": {"ids": ["9"]}}}])", std::nullopt, false},
        {"\xEF\xBB\xBF{\"resource_infos\": [{\"resources\": {\"creator\": {\"ids\": [\"9\"]}}}]}", std::nullopt, true},
    };
    for (const auto& [body, user_id, granted] : cases) EXPECT_EQ(creator_permission_in(body, user_id), granted) << body;
}

TEST(CreatorPermission, BodyThatIsNotJsonFails) {
    testing::expect_error([] { creator_permission_in("<html>", "1"); }, "OAuth resources response was not valid JSON.", 502);
}

}  // namespace
}  // namespace zelvo
