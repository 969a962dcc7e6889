// Where the program's resources are, and Roblox Studio's plugins folder on this system.
#include "platform/executable.hpp"
#include "platform/studio_paths.hpp"

#include "importing/scratch_dir.hpp"

#include <gtest/gtest.h>

namespace zelvo::platform {
namespace {
namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

// Even with LOCALAPPDATA and HOME supplied through the injected lookup, no plugins folder is built
// from them here.
TEST(RobloxPlugins, ThereIsNoPluginsFolderOnLinux) {
    const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "LOCALAPPDATA") return "/tmp/appdata";
        if (name == "HOME") return "/home/creator";
        return std::nullopt;
    };
    EXPECT_EQ(roblox_plugins_dir(env), std::nullopt);
}

// Candidates in order: the bin folder, its sibling Resources and share/zelvo-roblox-bridge, then
// the development folder. find_resource_root returns the earliest one holding
// locales/manifest.json, so each higher-priority manifest written moves the answer forward. A
// manifest of "{}" shows the file only has to exist.
TEST(ResourceRoot, TheFirstCandidateWithLocalesWins) {
    ScratchDir scratch;
    const fs::path prefix = scratch / "prefix";
    const fs::path development = scratch / "source" / "resources";
    const std::vector<fs::path> candidates = resource_root_candidates(prefix / "bin", development);
    EXPECT_EQ(candidates, (std::vector<fs::path>{prefix / "bin", prefix / "Resources",
                                                 prefix / "share" / "zelvo-roblox-bridge", development}));
    EXPECT_EQ(find_resource_root(candidates), std::nullopt);
    write_file(development / "locales" / "manifest.json", "{}");
    EXPECT_EQ(find_resource_root(candidates), development);
    write_file(prefix / "share" / "zelvo-roblox-bridge" / "locales" / "manifest.json", "{}");
    EXPECT_EQ(find_resource_root(candidates), prefix / "share" / "zelvo-roblox-bridge");
    write_file(prefix / "bin" / "locales" / "manifest.json", "{}");
    EXPECT_EQ(find_resource_root(candidates), prefix / "bin");
}

}  // namespace
}  // namespace zelvo::platform
