#include "studio/bridge_location.hpp"

#include <array>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <cstdint>
#include <vector>
#endif

namespace zelvo::studio {
namespace fs = std::filesystem;
namespace {

fs::path resolved(const fs::path& path) {
    std::error_code ignored;
    fs::path result = fs::weakly_canonical(fs::absolute(path, ignored), ignored);
    return result.empty() ? path : result;
}

bool is_inside(const fs::path& path, const fs::path& directory) {
    auto inner = path.begin();
    for (auto outer = directory.begin(); outer != directory.end(); ++outer, ++inner) {
        if (outer->empty()) continue;  // a trailing separator
        if (inner == path.end() || *inner != *outer) return false;
    }
    return true;
}

}  // namespace

fs::path _app_bundle_or_executable(const fs::path& executable) {
    for (fs::path candidate = executable; candidate.has_relative_path(); candidate = candidate.parent_path()) {
        if (candidate.filename().string().ends_with(".app")) return candidate;
    }
    return executable;
}

fs::path locate_bridge(const fs::path& executable, const fs::path& build_dir, const fs::path& source_dir) {
    if (executable.empty()) return {};
    const fs::path program = resolved(executable);
    if (!build_dir.empty() && is_inside(program, resolved(build_dir))) return resolved(source_dir);
#ifdef __APPLE__
    return _app_bundle_or_executable(program);
#else
    return program;
#endif
}

fs::path running_executable() {
#ifdef _WIN32
    std::array<wchar_t, 32768> buffer{};
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return resolved(fs::path(std::wstring(buffer.data(), length)));
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    return resolved(fs::path(buffer.data()));
#else
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
#endif
}

const std::string& _bridge_executable_path() {
    static const std::string location =
        locate_bridge(running_executable(), ZELVO_BUILD_TREE, ZELVO_SOURCE_TREE).string();
    return location;
}

}  // namespace zelvo::studio
