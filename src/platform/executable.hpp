// Where the running program and its resource files are.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace zelvo::platform {

// The running executable's absolute path with links resolved; empty when the system cannot tell.
std::filesystem::path running_executable();

// Where the resource folder (locales/, studio-plugin/) may be for a program in `executable_dir`, in order:
// beside the program (a packaged copy), the macOS bundle's Resources, the prefix's
// share/zelvo-roblox-bridge (an installed copy, mirrored by the build tree), then `development_dir`.
std::vector<std::filesystem::path> resource_root_candidates(const std::filesystem::path& executable_dir,
                                                            const std::filesystem::path& development_dir);

// Where a module of the program named `file_name` may be for a program in `executable_dir`, in order:
// beside the program (a packaged copy), the macOS bundle's PlugIns, then the prefix's
// lib/zelvo-roblox-bridge/modules (an installed copy, mirrored by the build tree).
std::vector<std::filesystem::path> module_candidates(const std::filesystem::path& executable_dir,
                                                     const std::filesystem::path& file_name);

// The first candidate that holds locales/manifest.json.
std::optional<std::filesystem::path> find_resource_root(const std::vector<std::filesystem::path>& candidates);

// find_resource_root for this process, with the source tree's resources/ as the development fallback:
// a copy that ships its resources never reaches that fallback. Worked out once.
const std::optional<std::filesystem::path>& resource_root();

}  // namespace zelvo::platform
