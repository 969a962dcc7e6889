#include "roblox/expect_error.hpp"
#include "roblox/oauth_tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace zelvo {
namespace {

// Pairs a token set with the exact text its to_json must produce. The initializer order follows
// the written member order: access token, refresh token, expiry, scope, user id, username, creator
// flag.
struct TokenText {
    OAuthTokens tokens;
    const char* python;  // json.dumps of the same dict
};

// Expected texts were produced by Python's json.dumps with its default separators and ensure_ascii.
const TokenText TOKEN_TEXTS[] = {
    {{"at", "rt", 1700000000.5, "openid profile", "123", "Zo\u00eb \U0001F600", true},
     R"({"access_token": "at", "refresh_token": "rt", "expires_at": 1700000000.5, "scope": "openid profile", )"
     R"("user_id": "123", "username": "Zo\u00eb \ud83d\ude00", "creator_authorized": true})"},
    {{"a\"b\\c\n\x7f/", "", 0.0, "", std::nullopt, std::nullopt, false},
     R"({"access_token": "a\"b\\c\n\u007f/", "refresh_token": "", "expires_at": 0.0, "scope": "", )"
     R"("user_id": null, "username": null, "creator_authorized": false})"},
    {{"x", "y", 1e16, "s", std::nullopt, "\x01\u2028", true},
     R"({"access_token": "x", "refresh_token": "y", "expires_at": 1e+16, "scope": "s", "user_id": null, )"
     R"("username": "\u0001\u2028", "creator_authorized": true})"},
    {{"x", "y", 1234567890123456.8, "s", "1", std::nullopt, true},
     R"({"access_token": "x", "refresh_token": "y", "expires_at": 1234567890123456.8, "scope": "s", )"
     R"("user_id": "1", "username": null, "creator_authorized": true})"},
    {{"x", "y", 1e-05, "s", "1", std::nullopt, true},
     R"({"access_token": "x", "refresh_token": "y", "expires_at": 1e-05, "scope": "s", "user_id": "1", )"
     R"("username": null, "creator_authorized": true})"},
};

// Floats take Python's repr forms: 0.0 keeps its fraction, 1e16 becomes 1e+16, 1e-05 keeps two
// exponent digits, and 1234567890123456.8 keeps all seventeen significant digits.
TEST(OAuthTokens, JsonTextMatchesPythonAndRoundTripsByteForByte) {
    for (const auto& [tokens, python] : TOKEN_TEXTS) {
        EXPECT_EQ(tokens.to_json(), python);
        const auto read = OAuthTokens::from_json(python);
        // ASSERT ends the test on a failed read, because the next line dereferences the result.
        ASSERT_TRUE(read) << python;
        EXPECT_EQ(read->to_json(), python);
    }
}

// Covers the coercions from_json applies to stored sets and the inputs it refuses outright.
TEST(OAuthTokens, ReadingRules) {
    struct Case {
        const char* text;
        const char* expected;  // to_json of the result; nullptr: nothing
    };
    // Coercions shown: numbers become their text, a list becomes its Python repr, expiry text is
    // trimmed, and creator_authorized is read by truthiness, so "false" and [0] are both true.
    // Refused below: expiries that are neither numeric text nor a number, a falsy or object access
    // token, a missing access token, a top-level array, a leading byte order mark, trailing text,
    // a bare NaN literal and empty input.
    const Case cases[] = {
        // A set from before creator_authorized existed reads as not authorized; missing members default.
        {R"({"access_token": "a"})",
         R"({"access_token": "a", "refresh_token": "", "expires_at": 0.0, "scope": "", "user_id": null, "username": null, "creator_authorized": false})"},
        // A present null is a value (scope true is the text True; user_id 0 is false, so absent), except
        // for the refresh token, which is kept and sent: one that is no string or number counts as missing.
        {R"({"access_token": 5, "refresh_token": null, "expires_at": " 12.5 ", "scope": true, "user_id": 0, "username": 123, "creator_authorized": "false"})",
         R"({"access_token": "5", "refresh_token": "", "expires_at": 12.5, "scope": "True", "user_id": null, "username": "123", "creator_authorized": true})"},
        {R"({"access_token": "a", "refresh_token": true, "creator_authorized": true})",
         R"({"access_token": "a", "refresh_token": "", "expires_at": 0.0, "scope": "", "user_id": null, "username": null, "creator_authorized": true})"},
        {R"({"access_token": "a", "refresh_token": {"t": 1}, "creator_authorized": true})",
         R"({"access_token": "a", "refresh_token": "", "expires_at": 0.0, "scope": "", "user_id": null, "username": null, "creator_authorized": true})"},
        {R"({"access_token": "a", "refresh_token": 42, "creator_authorized": true})",
         R"({"access_token": "a", "refresh_token": "42", "expires_at": 0.0, "scope": "", "user_id": null, "username": null, "creator_authorized": true})"},
        {R"({"access_token": "0", "expires_at": 7, "user_id": [1, "a", null], "creator_authorized": [0]})",
         R"({"access_token": "0", "refresh_token": "", "expires_at": 7.0, "scope": "", "user_id": "[1, 'a', None]", "username": null, "creator_authorized": true})"},
        // A non-finite expiry counts as expiring now.
        {R"({"access_token": "a", "expires_at": "-Infinity", "creator_authorized": 1})",
         R"({"access_token": "a", "refresh_token": "", "expires_at": 0.0, "scope": "", "user_id": null, "username": null, "creator_authorized": true})"},
        {R"({"access_token": "a", "expires_at": "nan", "creator_authorized": true})",
         R"({"access_token": "a", "refresh_token": "", "expires_at": 0.0, "scope": "", "user_id": null, "username": null, "creator_authorized": true})"},
        {R"({"access_token": "a", "expires_at": "abc"})", nullptr},
        {R"({"access_token": "a", "expires_at": true})", nullptr},
        {R"({"access_token": "a", "expires_at": null})", nullptr},
        {R"({"access_token": "a", "expires_at": "0x10"})", nullptr},
        {R"({"access_token": ""})", nullptr},
        {R"({"access_token": 0.0})", nullptr},
        {R"({"access_token": {}})", nullptr},
        {R"({"refresh_token": "r"})", nullptr},
        {R"(["access_token"])", nullptr},
        {"\xEF\xBB\xBF{\"access_token\": \"a\"}", nullptr},
        {R"({"access_token": "a"} x)", nullptr},
        {R"({"access_token": "a", "expires_at": NaN})", nullptr},
        {"", nullptr},
    };
    for (const auto& [text, expected] : cases) {
        const auto tokens = OAuthTokens::from_json(text);
        // A nullptr expectation means from_json must return an empty result rather than throw.
        if (expected == nullptr) {
            EXPECT_FALSE(tokens) << text;
        } else {
            ASSERT_TRUE(tokens) << text;
            EXPECT_EQ(tokens->to_json(), expected) << text;
        }
    }
}

// is_expiring(skew, now) turns true once now reaches expires_at minus skew. With expiry 1000 and
// skew 60 the edge is 940, so 939 is false and 940 is true. With no skew, 999.5 is still false and
// 1000 is expiring.
TEST(OAuthTokens, ExpiringFromSkewBeforeExpiry) {
    OAuthTokens tokens;
    tokens.expires_at = 1000.0;
    EXPECT_FALSE(tokens.is_expiring(60.0, 939.0));
    EXPECT_TRUE(tokens.is_expiring(60.0, 940.0));
    EXPECT_TRUE(tokens.is_expiring(60.0, 2000.0));
    EXPECT_FALSE(tokens.is_expiring(0.0, 999.5));
    EXPECT_TRUE(tokens.is_expiring(0.0, 1000.0));
}

// The answer starts with a UTF-8 byte order mark, which this parser accepts though from_json
// refuses it. expires_in is the text "3600", added to the given now of 100 to make 3700.0.
// token_type is dropped, and the fresh set is marked creator authorized with no identity yet.
TEST(TokenResponse, ReadsAFreshAuthorizedSetWithoutIdentity) {
    const OAuthTokens tokens = parse_token_response(
        "\xEF\xBB\xBF{\"access_token\": \"at\", \"refresh_token\": \"rt\", \"expires_in\": \"3600\", \"scope\": \"openid\", "
        "\"token_type\": \"Bearer\"}",
        100.0);
    EXPECT_EQ(tokens.to_json(),
              R"({"access_token": "at", "refresh_token": "rt", "expires_at": 3700.0, "scope": "openid", "user_id": null, "username": null, "creator_authorized": true})");
}

TEST(TokenResponse, RefreshTokenThatIsNoStringOrNumberCountsAsMissing) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"access_token": "a", "refresh_token": null})", ""},
        {R"({"access_token": "a", "refresh_token": false})", ""},
        {R"({"access_token": "a", "refresh_token": ["r"]})", ""},
        {R"({"access_token": "a", "refresh_token": 7})", "7"},
        {R"({"access_token": "a", "refresh_token": "r"})", "r"},
    };
    // Applies the same refresh-token rule as from_json: null, booleans and lists become empty, and
    // a number becomes its text.
    for (const auto& [body, refresh_token] : cases) EXPECT_EQ(parse_token_response(body, 0.0).refresh_token, refresh_token) << body;
}

// A lifetime that is absent, 0, null or empty text leaves expires_at equal to the given now, so
// the set counts as expiring immediately.
TEST(TokenResponse, MissingOrFalseLifetimeExpiresAtOnce) {
    for (const char* body : {R"({"access_token": "a"})", R"({"access_token": "a", "expires_in": 0})",
                             R"({"access_token": "a", "expires_in": null})", R"({"access_token": "a", "expires_in": ""})"}) {
        const OAuthTokens tokens = parse_token_response(body, 50.25);
        EXPECT_EQ(tokens.expires_at, 50.25) << body;
        EXPECT_TRUE(tokens.is_expiring(60.0, 50.25)) << body;
    }
}

// A lifetime that is non-numeric text or a boolean is reported with the invalid-JSON message. A
// body that is not an object reports a missing access token.
TEST(TokenResponse, Failures) {
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "OAuth token response was not valid JSON."},
        {"", "OAuth token response was not valid JSON."},
        {R"({"access_token": "a", "expires_in": "soon"})", "OAuth token response was not valid JSON."},
        {R"({"access_token": "a", "expires_in": true})", "OAuth token response was not valid JSON."},
        {R"([1])", "OAuth token response had no access token."},
        {R"({"access_token": ""})", "OAuth token response had no access token."},
        {R"({"token_type": "Bearer"})", "OAuth token response had no access token."},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body);
        // expect_error checks both the message and the status. SCOPED_TRACE names the body in any
        // failure.
        testing::expect_error([&] { parse_token_response(body, 0.0); }, message, 502);
    }
}

}  // namespace
}  // namespace zelvo
