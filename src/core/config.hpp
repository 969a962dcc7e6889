// Settings read once from the environment, and the per-user data directory.
#pragma once

#include "platform/paths.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelvo {

inline constexpr const char* ROBLOX_OPEN_CLOUD_HOST = "apis.roblox.com";
inline constexpr const char* OAUTH_BASE = "https://apis.roblox.com/oauth/v1";
inline constexpr const char* DEFAULT_OAUTH_SCOPES = "openid profile asset:read asset:write";

// The longest request time-out accepted: a day. Far longer values overflow the clocks that time requests
// (1e300 seconds made every request fail at once).
inline constexpr double MAX_REQUEST_TIMEOUT_SECONDS = 86400.0;

// A numeric environment variable that cannot be used; main reports it and exits before starting.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The public OAuth client identifier this build carries, or absent.
std::optional<std::string> build_client_id();

// The per-user directory for bridge state; not created here.
std::filesystem::path app_data_dir(const platform::EnvLookup& env = platform::process_env);

struct Settings {
    std::string host = "127.0.0.1";
    int port = 5331;
    int dcc_port = 60690;
    std::string creator_type = "user";
    std::optional<std::string> creator_id;
    std::int64_t max_download_bytes = 104857600;
    double request_timeout_seconds = 90.0;
    int texture_upload_concurrency = 3;
    double model_scale = 3.571428571428571;  // the double nearest to 1 / 0.28
    std::optional<std::string> oauth_client_id;
    std::optional<std::string> oauth_client_secret;
    std::string oauth_redirect_uri = "http://localhost:5331/oauth/callback";
    std::string oauth_scopes = DEFAULT_OAUTH_SCOPES;
    std::string oauth_authorize_url = std::string(OAUTH_BASE) + "/authorize";
    std::string oauth_token_url = std::string(OAUTH_BASE) + "/token";
    std::string oauth_revoke_url = std::string(OAUTH_BASE) + "/token/revoke";
    std::string oauth_resources_url = std::string(OAUTH_BASE) + "/token/resources";
    std::string oauth_userinfo_url = std::string(OAUTH_BASE) + "/userinfo";
    // Base of the Open Cloud Assets API; tests point the whole bridge at a local double with it.
    std::string roblox_open_cloud_url = std::string("https://") + ROBLOX_OPEN_CLOUD_HOST;
    std::filesystem::path oauth_token_file = app_data_dir() / "oauth-tokens.bin";

    // Throws SettingsError for a numeric variable that does not parse, is not finite, does not fit, or
    // (for the time-out) lies outside 0 to MAX_REQUEST_TIMEOUT_SECONDS.
    static Settings from_env(const platform::EnvLookup& env = platform::process_env);
};

}  // namespace zelvo
