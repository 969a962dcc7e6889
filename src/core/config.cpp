/*
 * Builds Settings from an environment lookup: each variable that is present overrides its member's
 * default. Numeric variables are parsed strictly and rejected with a SettingsError naming the
 * variable, while a few are clamped instead of refused. The per-platform data directory supplies
 * the default token file, and a missing client identifier falls back to the one compiled into the
 * build.
 */
#include "core/config.hpp"

#include "build_info.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelvo {
namespace {

using platform::EnvLookup;

// Builds a message such as "BRIDGE_PORT must be a decimal integer, got 'abc'.".
[[noreturn]] void refuse(std::string_view name, const std::string& value, const std::string& expected) {
    throw SettingsError(std::string(name) + " must be " + expected + ", got '" + value + "'.");
}

template <typename Int>
std::optional<Int> integer_variable(const EnvLookup& env, std::string_view name) {
    const auto value = env(name);
    if (!value) return std::nullopt;
    std::int64_t parsed = 0;
    if (text::parse_decimal_integer(*value, parsed) != text::IntegerParse::ok ||
        parsed < std::numeric_limits<Int>::min() || parsed > std::numeric_limits<Int>::max())
        refuse(name, *value, "a decimal integer");
    return static_cast<Int>(parsed);
}

std::optional<double> number_variable(const EnvLookup& env, std::string_view name) {
    const auto value = env(name);
    if (!value) return std::nullopt;
    const auto parsed = text::parse_decimal_number(*value);
    // Refuses text that does not parse and any result that is not finite.
    if (!parsed || !std::isfinite(*parsed)) refuse(name, *value, "a finite decimal number");
    return parsed;
}

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    // An empty value is treated like an absent one; an absent one stays absent.
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> build_client_id() {
    const std::string id = build_info::CLIENT_ID;
    // An empty compiled-in identifier means the build carries none.
    if (id.empty()) return std::nullopt;
    return id;
}

// Windows uses LOCALAPPDATA or else the home directory, macOS always uses home/Library/Application
// Support, and other systems use XDG_DATA_HOME or else ~/.local/share. Each ends in
// Zelvo/RobloxBridge.
std::filesystem::path app_data_dir(const EnvLookup& env) {
    namespace fs = std::filesystem;
    // An empty base variable counts as unset: it would make the directory relative.
#if defined(_WIN32)
    const auto base_var = non_empty(env, "LOCALAPPDATA");
    const fs::path base = base_var ? fs::u8path(*base_var) : platform::home_directory(env);
#elif defined(__APPLE__)
    const fs::path base = platform::home_directory(env) / "Library" / "Application Support";
#else
    const auto base_var = non_empty(env, "XDG_DATA_HOME");
    const fs::path base = base_var ? fs::path(*base_var) : platform::home_directory(env) / ".local" / "share";
#endif
    return base / "Zelvo" / "RobloxBridge";
}

Settings Settings::from_env(const EnvLookup& env) {
    Settings s;
    // The member's default is computed from the process environment, so it is recomputed here from
    // the given lookup. ROBLOX_OAUTH_TOKEN_FILE may still replace it at the end.
    s.oauth_token_file = app_data_dir(env) / "oauth-tokens.bin";
    if (auto v = env("BRIDGE_HOST")) s.host = *v;
    if (auto v = integer_variable<int>(env, "BRIDGE_PORT")) s.port = *v;
    if (auto v = integer_variable<int>(env, "BRIDGE_DCC_PORT")) s.dcc_port = *v;
    // Lower-cased but not checked against "user" or "group".
    if (auto v = env("ROBLOX_CREATOR_TYPE")) s.creator_type = text::to_lower(*v);
    s.creator_id = non_empty(env, "ROBLOX_CREATOR_ID");
    if (auto v = integer_variable<std::int64_t>(env, "BRIDGE_MAX_DOWNLOAD_BYTES")) s.max_download_bytes = *v;
    if (auto v = number_variable(env, "BRIDGE_REQUEST_TIMEOUT")) {
        if (*v < 0 || *v > MAX_REQUEST_TIMEOUT_SECONDS)
            refuse("BRIDGE_REQUEST_TIMEOUT", *env("BRIDGE_REQUEST_TIMEOUT"),
                   "a number of seconds from 0 to " + std::to_string(static_cast<int>(MAX_REQUEST_TIMEOUT_SECONDS)));
        s.request_timeout_seconds = *v;
    }
    if (auto v = integer_variable<int>(env, "BRIDGE_TEXTURE_UPLOAD_CONCURRENCY"))
        s.texture_upload_concurrency = std::max(1, *v);
    // Out-of-range scales are clamped rather than refused: "1000" becomes 100.
    if (auto v = number_variable(env, "BRIDGE_MODEL_SCALE")) s.model_scale = std::clamp(*v, 0.01, 100.0);
    s.oauth_client_id = non_empty(env, "ROBLOX_OAUTH_CLIENT_ID");
    if (!s.oauth_client_id) s.oauth_client_id = build_client_id();
    s.oauth_client_secret = non_empty(env, "ROBLOX_OAUTH_CLIENT_SECRET");
    if (auto v = env("ROBLOX_OAUTH_REDIRECT_URI")) {
        s.oauth_redirect_uri = *v;
    } else {
        s.oauth_redirect_uri = "http://localhost:" + std::to_string(s.port) + "/oauth/callback";
    }
    if (auto v = env("ROBLOX_OAUTH_SCOPES")) s.oauth_scopes = *v;
    if (auto v = env("ROBLOX_OAUTH_AUTHORIZE_URL")) s.oauth_authorize_url = *v;
    if (auto v = env("ROBLOX_OAUTH_TOKEN_URL")) s.oauth_token_url = *v;
    if (auto v = env("ROBLOX_OAUTH_REVOKE_URL")) s.oauth_revoke_url = *v;
    if (auto v = env("ROBLOX_OAUTH_RESOURCES_URL")) s.oauth_resources_url = *v;
    if (auto v = env("ROBLOX_OAUTH_USERINFO_URL")) s.oauth_userinfo_url = *v;
    if (auto v = env("ROBLOX_OPEN_CLOUD_URL")) s.roblox_open_cloud_url = *v;
    if (auto v = env("ROBLOX_OAUTH_TOKEN_FILE")) s.oauth_token_file = *v;
    return s;
}

}  // namespace zelvo
