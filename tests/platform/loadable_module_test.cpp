// Loading a module on demand and finding its entry; built here and, for LoadLibraryW, under Wine. The
// sample module sits beside the test program.
#include "platform/executable.hpp"
#include "platform/loadable_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;

// Uses the running program's own folder rather than the working directory, so the module is found
// wherever the test is started from.
fs::path beside_test(const fs::path& file_name) { return running_executable().parent_path() / file_name; }

TEST(LoadableModule, ItsEntryIsFoundAndRuns) {
    const LoadedModule module = LoadedModule::load(beside_test(ZELVO_SAMPLE_MODULE_FILE));
    // entry returns an untyped address, cast here to the sample's int(int) signature. The sample
    // adds one, so 41 gives 42.
    const auto entry = reinterpret_cast<int (*)(int)>(module.entry("zelvo_sample_entry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(41), 42);
    // An unknown name yields null instead of throwing.
    EXPECT_EQ(module.entry("zelvo_no_such_entry"), nullptr);
}

// A missing file and a text file given the module's file name both must fail with ModuleLoadError
// naming that file. ADD_FAILURE is non-fatal, so the second file is still tried.
TEST(LoadableModule, AFileThatCannotBeLoadedIsNamedInTheError) {
    const fs::path not_a_module =
        fs::temp_directory_path() / ("zelvo-not-a-module-" + std::string(ZELVO_SAMPLE_MODULE_FILE));
    std::ofstream(not_a_module, std::ios::binary) << "not a module";
    for (const fs::path& file : {beside_test(std::string("missing-") + ZELVO_SAMPLE_MODULE_FILE), not_a_module}) {
        try {
            LoadedModule::load(file);
            ADD_FAILURE() << file << " loaded";
        } catch (const ModuleLoadError& e) {
            EXPECT_NE(std::string(e.what()).find(file.filename().string()), std::string::npos) << e.what();
        }
    }
    fs::remove(not_a_module);
}

TEST(LoadableModule, LookedForBesideTheProgramThenInTheBundleThenInTheInstallPrefix) {
    const fs::path bin = fs::path("/opt/zelvo/bin");
    // Paths are built from the parent of bin: bin itself, then PlugIns, then
    // lib/zelvo-roblox-bridge/modules.
    EXPECT_EQ(module_candidates(bin, "window.so"),
              (std::vector<fs::path>{"/opt/zelvo/bin/window.so", "/opt/zelvo/PlugIns/window.so",
                                     "/opt/zelvo/lib/zelvo-roblox-bridge/modules/window.so"}));
    EXPECT_EQ(module_candidates(fs::path(), "window.so"), std::vector<fs::path>{})
        << "a program that cannot tell where it is looks nowhere";
}

}  // namespace
}  // namespace zelvo::platform
