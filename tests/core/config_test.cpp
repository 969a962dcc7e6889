/*
 * Checks how Settings::from_env and app_data_dir read an environment given as a lookup function,
 * and how BridgeError carries its status. Each test builds a fake environment with env_of, so no
 * process variables are read. From_env must fill defaults for absent names, normalise or clamp
 * some values and throw SettingsError for numbers it cannot use.
 */
#include "core/config.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zelvo {
namespace {

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The map is moved into the closure, so the lookup owns its variables; an absent name yields
    // nullopt, which from_env treats differently from a present empty string.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        const auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Settings, DefaultsWithAnEmptyEnvironment) {
    // Only HOME is set, so every other field takes its default; HOME is needed because the token
    // file lies under the data directory built from it.
    const Settings s = Settings::from_env(env_of({{"HOME", "/home/u"}}));
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 5331);
    EXPECT_EQ(s.dcc_port, 60690);
    EXPECT_EQ(s.creator_type, "user");
    EXPECT_FALSE(s.creator_id);
    EXPECT_EQ(s.max_download_bytes, 104857600);
    EXPECT_EQ(s.request_timeout_seconds, 90.0);
    EXPECT_EQ(s.texture_upload_concurrency, 3);
    // Pins the default to the double quotient 1 / 0.28; the next check shows that 25.0 / 7.0
    // rounds to a different double.
    EXPECT_EQ(s.model_scale, 1 / 0.28);
    EXPECT_NE(s.model_scale, 25.0 / 7.0);
    // The redirect URI is built from the port, as ReadingRules shows by changing the port.
    EXPECT_EQ(s.oauth_redirect_uri, "http://localhost:5331/oauth/callback");
    EXPECT_EQ(s.oauth_scopes, "openid profile asset:read asset:write");
    EXPECT_EQ(s.oauth_authorize_url, "https://apis.roblox.com/oauth/v1/authorize");
    EXPECT_EQ(s.oauth_revoke_url, "https://apis.roblox.com/oauth/v1/token/revoke");
    EXPECT_EQ(s.roblox_open_cloud_url, "https://apis.roblox.com");
    EXPECT_EQ(s.oauth_token_file, "/home/u/.local/share/Zelvo/RobloxBridge/oauth-tokens.bin");
    EXPECT_FALSE(s.oauth_client_secret);
}

TEST(Settings, ReadingRules) {
    // Each value probes one rule: the port is trimmed, creator type is lower-cased, an empty
    // creator id, client id or client secret counts as unset, and an empty host or scope list is
    // kept as given.
    const Settings s = Settings::from_env(env_of({
        {"BRIDGE_PORT", " 6000\n"},
        {"ROBLOX_CREATOR_TYPE", "GROUP"},
        {"ROBLOX_CREATOR_ID", ""},
        {"BRIDGE_HOST", ""},
        {"ROBLOX_OAUTH_CLIENT_ID", ""},
        {"ROBLOX_OAUTH_CLIENT_SECRET", ""},
        {"BRIDGE_TEXTURE_UPLOAD_CONCURRENCY", "-4"},
        {"BRIDGE_MODEL_SCALE", "500"},
        {"BRIDGE_REQUEST_TIMEOUT", "2.5E1"},
        {"ROBLOX_OAUTH_SCOPES", ""},
    }));
    EXPECT_EQ(s.port, 6000);
    EXPECT_EQ(s.oauth_redirect_uri, "http://localhost:6000/oauth/callback");
    EXPECT_EQ(s.creator_type, "group");
    EXPECT_FALSE(s.creator_id);
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.oauth_client_id, build_client_id());
    EXPECT_FALSE(s.oauth_client_secret);
    // Concurrency is clamped up to 1 and scale down to 100 rather than refused; the time-out
    // accepts exponent notation.
    EXPECT_EQ(s.texture_upload_concurrency, 1);
    EXPECT_EQ(s.model_scale, 100.0);
    EXPECT_EQ(s.request_timeout_seconds, 25.0);
    // A day is the longest time-out; longer ones are refused (see UnusableNumbersStopTheStart).
    EXPECT_EQ(Settings::from_env(env_of({{"BRIDGE_REQUEST_TIMEOUT", "86400"}})).request_timeout_seconds, 86400.0);
    EXPECT_EQ(s.oauth_scopes, "");

    // Zero is lifted to the lower clamps, 0.01 for scale and 1 for concurrency.
    EXPECT_EQ(Settings::from_env(env_of({{"BRIDGE_MODEL_SCALE", "0"}})).model_scale, 0.01);
    EXPECT_EQ(Settings::from_env(env_of({{"BRIDGE_TEXTURE_UPLOAD_CONCURRENCY", "0"}})).texture_upload_concurrency, 1);
    // Only the exact empty string counts as unset; whitespace is kept and not trimmed.
    EXPECT_EQ(Settings::from_env(env_of({{"ROBLOX_CREATOR_ID", "  "}})).creator_id, "  ");
    // An explicit redirect URI wins over the one built from the port.
    EXPECT_EQ(Settings::from_env(env_of({{"ROBLOX_OAUTH_REDIRECT_URI", "http://x/cb"}, {"BRIDGE_PORT", "7"}}))
                  .oauth_redirect_uri,
              "http://x/cb");
    EXPECT_EQ(Settings::from_env(env_of({{"ROBLOX_OPEN_CLOUD_URL", "http://127.0.0.1:9/"}})).roblox_open_cloud_url,
              "http://127.0.0.1:9/");
    EXPECT_EQ(Settings::from_env(env_of({{"ROBLOX_OPEN_CLOUD_URL", ""}})).roblox_open_cloud_url, "");
}

TEST(Settings, UnusableNumbersStopTheStart) {
    // Integers must be whole decimal values in range, an empty port is refused, the time-out must
    // be finite, non-negative and at most 86400, and infinity, hexadecimal floats or inner spaces
    // are refused rather than clamped.
    const std::pair<const char*, const char*> refused[] = {
        {"BRIDGE_PORT", "abc"},          {"BRIDGE_PORT", "4.0"},
        {"BRIDGE_PORT", "99999999999"},  {"BRIDGE_DCC_PORT", ""},
        {"BRIDGE_MAX_DOWNLOAD_BYTES", "1e6"}, {"BRIDGE_REQUEST_TIMEOUT", "nan"},
        {"BRIDGE_REQUEST_TIMEOUT", "inf"},    {"BRIDGE_REQUEST_TIMEOUT", "-1"},
        {"BRIDGE_REQUEST_TIMEOUT", "1e400"},  {"BRIDGE_REQUEST_TIMEOUT", "1e300"},
        {"BRIDGE_REQUEST_TIMEOUT", "86400.5"}, {"BRIDGE_MODEL_SCALE", "-infinity"},
        {"BRIDGE_MODEL_SCALE", "0x1p3"},      {"BRIDGE_TEXTURE_UPLOAD_CONCURRENCY", "3 4"},
    };
    for (const auto& [name, value] : refused)
        EXPECT_THROW(Settings::from_env(env_of({{name, value}})), SettingsError) << name << "=" << value;
}

TEST(AppDataDir, EmptyBaseCountsAsUnset) {
    // An empty XDG_DATA_HOME falls back to HOME plus .local/share.
    EXPECT_EQ(app_data_dir(env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", ""}})), "/h/.local/share/Zelvo/RobloxBridge");
    EXPECT_EQ(app_data_dir(env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}})), "/x/Zelvo/RobloxBridge");
}

TEST(BridgeError, DefaultsTo400AndItsTextIsTheMessage) {
    const BridgeError e("Something failed.");
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_STREQ(e.what(), "Something failed.");
    // Read through a base reference, the derived error keeps its own status and type, so callers
    // can branch on its kind.
    const MeshLimitError mesh("too many", 422);
    const BridgeError& base = mesh;
    EXPECT_EQ(base.status_code(), 422);
    EXPECT_NE(dynamic_cast<const MeshLimitError*>(&base), nullptr);
}

}  // namespace
}  // namespace zelvo
