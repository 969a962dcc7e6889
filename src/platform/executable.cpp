/*
 * Locates the running program and the folders it takes resources and modules from.
 * running_executable asks the operating system for the program's path. resource_root passes that
 * path's folder and the compile-time ZELVO_SOURCE_RESOURCES folder through
 * resource_root_candidates into find_resource_root. find_resource_root picks the first folder that
 * holds locales/manifest.json. module_candidates builds the matching list for modules and leaves
 * the choice to its caller.
 */
#include "platform/executable.hpp"

#include <array>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <cstdint>
#endif

namespace zelvo::platform {
namespace fs = std::filesystem;

fs::path running_executable() {
    std::error_code ignored;
#ifdef _WIN32
    // 32768 wide characters covers the longest extended-length Windows path. A result that fills
    // the whole buffer is treated as truncated and gives an empty path.
    std::array<wchar_t, 32768> buffer{};
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return {};
    return fs::weakly_canonical(fs::path(std::wstring(buffer.data(), length)), ignored);
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    // This first call has no buffer and only reports the size needed, NUL included.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    return fs::weakly_canonical(fs::path(buffer.c_str()), ignored);
#else
    // On error, read_symlink with an error_code returns an empty path.
    return fs::read_symlink("/proc/self/exe", ignored);
#endif
}

std::vector<fs::path> resource_root_candidates(const fs::path& executable_dir, const fs::path& development_dir) {
    std::vector<fs::path> candidates;
    if (!executable_dir.empty()) {
        candidates.push_back(executable_dir);
        candidates.push_back(executable_dir.parent_path() / "Resources");
        candidates.push_back(executable_dir.parent_path() / "share" / "zelvo-roblox-bridge");
    }
    if (!development_dir.empty()) candidates.push_back(development_dir);
    return candidates;
}

std::vector<fs::path> module_candidates(const fs::path& executable_dir, const fs::path& file_name) {
    if (executable_dir.empty()) return {};
    return {executable_dir / file_name, executable_dir.parent_path() / "PlugIns" / file_name,
            executable_dir.parent_path() / "lib" / "zelvo-roblox-bridge" / "modules" / file_name};
}

std::optional<fs::path> find_resource_root(const std::vector<fs::path>& candidates) {
    for (const fs::path& folder : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(folder / "locales" / "manifest.json", ec)) return folder.lexically_normal();
    }
    return std::nullopt;
}

const std::optional<fs::path>& resource_root() {
    // This is a function-local static, so the search runs once on the first call. Folders created
    // or removed later are not seen.
    static const std::optional<fs::path> root =
        find_resource_root(resource_root_candidates(running_executable().parent_path(), ZELVO_SOURCE_RESOURCES));
    return root;
}

}  // namespace zelvo::platform
