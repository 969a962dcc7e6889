// Where the current user's files live.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform {

// Reads one environment variable; tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// A path as UTF-8 text, on every system.
std::string path_text(const std::filesystem::path& path);

// The user's home directory: HOME (USERPROFILE on Windows), else the account database.
std::filesystem::path home_directory(const EnvLookup& env = process_env);

}  // namespace zelvo::platform
