// Where the bridge is installed, as the Studio plugin shows it to the user.
#pragma once

#include <filesystem>
#include <string>

namespace zelvo::studio {

// The nearest of the executable's own path and its ancestors whose name ends in ".app" (a macOS
// application bundle), else the executable itself.
std::filesystem::path _app_bundle_or_executable(const std::filesystem::path& executable);

// A development run (the executable inside `build_dir`) reports `source_dir`; otherwise the executable,
// or on macOS its application bundle. Paths compare after resolving links.
std::filesystem::path locate_bridge(const std::filesystem::path& executable, const std::filesystem::path& build_dir,
                                    const std::filesystem::path& source_dir);

// locate_bridge for this process and the tree it was built in, worked out once.
const std::string& _bridge_executable_path();

}  // namespace zelvo::studio
