/*
 * Converts OAuth token sets to and from their stored JSON line and reads fresh sets out of
 * token-endpoint answers. from_json tolerates missing members but rejects a set without a true
 * access_token or with an expires_at that does not convert. parse_token_response turns the same
 * problems into BridgeError 502. Both use seconds_of, so string and number expiries read alike.
 */
#include "roblox/oauth_tokens.hpp"

#include "core/errors.hpp"
#include "roblox/json_members.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

#include <chrono>
#include <cmath>

namespace zelvo {
namespace {

// A JSON number, or a string holding a decimal number; booleans and everything else do not convert.
// A non-finite value counts as 0, so the token is expiring at once rather than never.
std::optional<double> seconds_of(const Json& value) {
    double seconds = 0.0;
    if (value.is_number()) {
        seconds = value.get<double>();
    } else if (value.is_string()) {
        const auto parsed = text::parse_decimal_number(value.get_ref<const std::string&>());
        if (!parsed) return std::nullopt;
        seconds = *parsed;
    } else {
        return std::nullopt;
    }
    return std::isfinite(seconds) ? seconds : 0.0;
}

Json optional_text(const std::optional<std::string>& value) {
    // An absent field is written as JSON null, which from_json's truth check reads back as absent.
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

double wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // duration<double> keeps the sub-second part, so the result is fractional seconds.
    return std::chrono::duration<double>(since_epoch).count();
}

bool OAuthTokens::is_expiring(double skew_seconds, double now) const {
    // For example, expires_at 1000 with the default 60-second skew is expiring from now = 940 on,
    // and the default expires_at of 0 is expiring at once.
    return now >= expires_at - skew_seconds;
}

std::string OAuthTokens::to_json() const {
    Json object = Json::object();
    object["access_token"] = access_token;
    object["refresh_token"] = refresh_token;
    object["expires_at"] = expires_at;
    object["scope"] = scope;
    object["user_id"] = optional_text(user_id);
    object["username"] = optional_text(username);
    object["creator_authorized"] = creator_authorized;
    return json_text::to_one_line_ascii(object);
}

std::optional<OAuthTokens> OAuthTokens::from_json(std::string_view text) {
    Json data;
    try {
        data = json_text::parse(text);
    } catch (const json_text::JsonParseError&) {
        return std::nullopt;
    }
    if (!data.is_object()) return std::nullopt;
    const Json* access = member(data, "access_token");
    // A missing or false access token makes the whole stored set unreadable.
    if (access == nullptr || !json_text::truthy(*access)) return std::nullopt;

    OAuthTokens tokens;
    tokens.access_token = json_text::as_text(*access);
    tokens.refresh_token = member_identifier_or_empty(data, "refresh_token");
    // A missing expires_at keeps the default 0, so the set is expiring at once. A present
    // expires_at that does not convert rejects the whole set.
    if (const Json* expires_at = member(data, "expires_at")) {
        const auto seconds = seconds_of(*expires_at);
        if (!seconds) return std::nullopt;
        tokens.expires_at = *seconds;
    }
    tokens.scope = member_text_or_empty(data, "scope");
    tokens.user_id = member_text_if_true(data, "user_id");
    tokens.username = member_text_if_true(data, "username");
    const Json* authorized = member(data, "creator_authorized");
    tokens.creator_authorized = authorized != nullptr && json_text::truthy(*authorized);
    return tokens;
}

OAuthTokens parse_token_response(std::string_view body, double now) {
    const auto data = parse_answer(body);
    if (!data) throw BridgeError("OAuth token response was not valid JSON.", 502);
    const Json* access = member(*data, "access_token");
    if (access == nullptr || !json_text::truthy(*access))
        throw BridgeError("OAuth token response had no access token.", 502);

    double expires_in = 0.0;
    // Only a true expires_in is read, so 0, "" or null leave it at 0 and the set expires
    // immediately. For example, "3600" received at now = 1000 gives expires_at 4600.
    if (const Json* given = member(*data, "expires_in"); given != nullptr && json_text::truthy(*given)) {
        const auto seconds = seconds_of(*given);
        if (!seconds) throw BridgeError("OAuth token response was not valid JSON.", 502);
        expires_in = *seconds;
    }
    OAuthTokens tokens;
    tokens.access_token = json_text::as_text(*access);
    // A refresh_token that is null or a boolean stays empty, and refresh then keeps the previous
    // token.
    tokens.refresh_token = member_identifier_or_empty(*data, "refresh_token");
    tokens.expires_at = now + expires_in;
    // user_id and username stay absent and creator_authorized keeps its default of true;
    // exchange_code and refresh fill them in.
    tokens.scope = member_text_or_empty(*data, "scope");
    return tokens;
}

}  // namespace zelvo
