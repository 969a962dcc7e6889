// Roblox Studio's per-user folders.
#pragma once

#include "platform/paths.hpp"

#include <filesystem>
#include <optional>

namespace zelvo::platform {

// The folder Roblox Studio loads local plugins from: %LOCALAPPDATA%\Roblox\Plugins on Windows (none when
// LOCALAPPDATA is unset or empty), ~/Documents/Roblox/Plugins on macOS, none elsewhere (no Roblox Studio).
std::optional<std::filesystem::path> roblox_plugins_dir(const EnvLookup& env = process_env);

}  // namespace zelvo::platform
