/*
 * Works out the path the Studio plugin shows for the bridge. The running executable is first
 * resolved through links and made absolute. If it lies inside the build tree, the source tree is
 * reported instead. Otherwise the result is the executable itself, or on macOS its enclosing .app
 * bundle. The answer for this process is computed once and kept in a function-local static.
 */
#include "studio/bridge_location.hpp"

#include "platform/executable.hpp"

#include <system_error>

namespace zelvo::studio {
namespace fs = std::filesystem;
namespace {

// Resolution errors are ignored. When weakly_canonical gives an empty path, the input comes back
// unchanged, so the callers always have a path to compare.
fs::path resolved(const fs::path& path) {
    std::error_code ignored;
    fs::path result = fs::weakly_canonical(fs::absolute(path, ignored), ignored);
    return result.empty() ? path : result;
}

// Compares whole path elements, not characters, so "/a/build" does not contain "/a/buildx". A path
// equal to the directory counts as inside it.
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
    // Walks up through parent_path until only the root is left. For example,
    // /Applications/X.app/Contents/MacOS/x gives /Applications/X.app.
    for (fs::path candidate = executable; candidate.has_relative_path(); candidate = candidate.parent_path()) {
        if (candidate.filename().string().ends_with(".app")) return candidate;
    }
    return executable;
}

fs::path locate_bridge(const fs::path& executable, const fs::path& build_dir, const fs::path& source_dir) {
    // An empty executable gives an empty path instead of being resolved against the current
    // directory.
    if (executable.empty()) return {};
    const fs::path program = resolved(executable);
    if (!build_dir.empty() && is_inside(program, resolved(build_dir))) return resolved(source_dir);
#ifdef __APPLE__
    return _app_bundle_or_executable(program);
#else
    return program;
#endif
}

// The static is initialised on the first call from the compile-time tree locations and is returned
// by reference afterwards.
const std::string& _bridge_executable_path() {
    static const std::string location =
        locate_bridge(platform::running_executable(), ZELVO_BUILD_TREE, ZELVO_SOURCE_TREE).string();
    return location;
}

}  // namespace zelvo::studio
