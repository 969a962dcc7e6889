/*
 * Tests how the bridge reports where it runs from. An executable inside an application bundle is
 * represented by the innermost `.app` directory containing it, or by the path itself if that ends
 * in `.app`. An executable under the build directory stands for the canonical source tree, after
 * resolving `..` and symlinks. Any other executable stands for its own canonical path.
 */
#include "studio/bridge_location.hpp"

#include "platform/executable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

namespace zelvo::studio {
namespace {

namespace fs = std::filesystem;

// The innermost bundle wins in the nested case. A path counts only when a component ends in
// ".app", so "app" and ".app.d" do not.
TEST(BridgeLocation, TheNearestApplicationBundleStandsForTheExecutable) {
    const std::pair<fs::path, fs::path> cases[] = {
        {"/Applications/Zelvo Bridge.app/Contents/MacOS/zelvo-roblox-bridge", "/Applications/Zelvo Bridge.app"},
        {"/Apps/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/bridge", "/Apps/Outer.app/Contents/Helpers/Inner.app"},
        {"/opt/tools.app", "/opt/tools.app"},
        {"/usr/local/bin/zelvo-roblox-bridge", "/usr/local/bin/zelvo-roblox-bridge"},
        {"/opt/app/bin/bridge", "/opt/app/bin/bridge"},
        {"/opt/.app.d/bridge", "/opt/.app.d/bridge"},
    };
    for (const auto& [executable, expected] : cases) EXPECT_EQ(_app_bundle_or_executable(executable), expected) << executable;
}

TEST(BridgeLocation, ADevelopmentRunReportsItsSourceTree) {
    // The process id keeps concurrent runs from sharing the scratch tree.
    const fs::path root = fs::temp_directory_path() / ("zelvo-location-" + std::to_string(::getpid()));
    fs::create_directories(root / "src" / "build" / "bin");
    fs::create_directories(root / "installed" / "bin");
    fs::create_directories(root / "src" / "build-other");
    const fs::path source = root / "src";

    // Expected paths are canonicalised because the temp directory may itself sit behind a symlink.
    EXPECT_EQ(locate_bridge(source / "build" / "bin" / "bridge", source / "build", source), fs::canonical(source));
    EXPECT_EQ(locate_bridge(source / "build" / ".." / "build" / "bin" / "bridge", source / "build", source),
              fs::canonical(source));
    // Outside the build tree, or in a sibling whose name merely starts the same, the executable itself.
    EXPECT_EQ(locate_bridge(root / "installed" / "bin" / "bridge", source / "build", source),
              fs::canonical(root) / "installed" / "bin" / "bridge");
    // Containment is decided by whole path components, so "build-other" is not inside "build".
    EXPECT_EQ(locate_bridge(source / "build-other" / "bridge", source / "build", source),
              fs::canonical(source) / "build-other" / "bridge");
    fs::create_directory_symlink(source / "build", root / "link");
    // A symlink to the build directory still resolves into it.
    EXPECT_EQ(locate_bridge(root / "link" / "bin" / "bridge", source / "build", source), fs::canonical(source));
    fs::remove_all(root);

    EXPECT_TRUE(platform::running_executable().is_absolute());
    // The test binary itself lives in the build tree, so the bridge's own reported path is the
    // source directory.
    EXPECT_EQ(fs::path(_bridge_executable_path()), fs::canonical(ZELVO_SOURCE_DIR)) << "this test runs from the build tree";
}

}  // namespace
}  // namespace zelvo::studio
