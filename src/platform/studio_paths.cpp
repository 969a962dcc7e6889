/*
 * Picks Studio's local plugin folder per platform at compile time; on Windows an unset or empty
 * LOCALAPPDATA yields no folder rather than a relative path.
 */
#include "platform/studio_paths.hpp"

namespace zelvo::platform {

std::optional<std::filesystem::path> roblox_plugins_dir([[maybe_unused]] const EnvLookup& env) {
#ifdef _WIN32
    const std::optional<std::string> local = env("LOCALAPPDATA");
    if (!local || local->empty()) return std::nullopt;
    return std::filesystem::u8path(*local) / "Roblox" / "Plugins";
#elif defined(__APPLE__)
    return home_directory(env) / "Documents" / "Roblox" / "Plugins";
#else
    return std::nullopt;
#endif
}

}  // namespace zelvo::platform
