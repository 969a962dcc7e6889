// One Roblox OAuth token set and its JSON text, the payload of the protected token file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

inline constexpr const char* CREATOR_PERMISSION_REQUIRED_MESSAGE =
    "No Roblox account was authorized for asset access. Sign in again and click Select next to the account "
    "before approving access.";

// The current wall-clock time in seconds since the Unix epoch, fractional.
double wall_clock_seconds();

struct OAuthTokens {
    std::string access_token;
    std::string refresh_token;  // single-use at Roblox; may be empty
    double expires_at = 0.0;    // wall-clock seconds
    std::string scope;
    std::optional<std::string> user_id;
    std::optional<std::string> username;
    bool creator_authorized = true;

    // What revoking the set sends: the refresh token, else the access token.
    const std::string& token_for_revoke() const noexcept { return refresh_token.empty() ? access_token : refresh_token; }

    // True from `skew_seconds` before expires_at on.
    bool is_expiring(double skew_seconds = 60.0, double now = wall_clock_seconds()) const;

    // One line, ", " and ": ", non-ASCII as \u escapes; the seven members in a fixed order.
    std::string to_json() const;

    // Nothing when the text is not a JSON object with a true access_token, or a member does not convert.
    // A set stored before creator_authorized existed reads as not authorized.
    static std::optional<OAuthTokens> from_json(std::string_view text);
};

// Reads a 200 answer of the token endpoint received at `now`: a fresh set without identity, authorized,
// expiring at now + expires_in (a missing or false expires_in counts as 0). Throws BridgeError (502)
// when the body is not JSON, has no true access_token, or holds an expires_in that is not a number.
OAuthTokens parse_token_response(std::string_view body, double now);

}  // namespace zelvo
