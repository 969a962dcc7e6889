/*
 * Loads the window module at run time and hands the settings to its entry point, turning any load
 * failure into an error message and exit status 1.
 */
#include "app/window_module.hpp"

#include "gui/run_gui.hpp"
#include "platform/executable.hpp"
#include "platform/loadable_module.hpp"
#include "platform/paths.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace zelvo {

namespace {

namespace fs = std::filesystem;

// The entry of the first window module found; throws ModuleLoadError when none is found or it fails.
gui::RunGuiEntry load_run_gui_entry() {
    const std::vector<fs::path> candidates =
        platform::module_candidates(platform::running_executable().parent_path(), ZELVO_WINDOW_MODULE_FILE);
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        // Candidates that are not regular files, or that cannot be checked, are skipped in order.
        if (!fs::is_regular_file(candidate, error)) continue;
        const platform::LoadedModule module = platform::LoadedModule::load(candidate);
        if (void* entry = module.entry(gui::RUN_GUI_ENTRY)) return reinterpret_cast<gui::RunGuiEntry>(entry);
        // A module that loads but lacks the entry is an error at once; later candidates are not
        // tried.
        throw platform::ModuleLoadError(platform::path_text(candidate) + ": no entry " + gui::RUN_GUI_ENTRY);
    }
    // An empty candidate list means the program's own directory could not be found.
    if (candidates.empty())
        throw platform::ModuleLoadError(std::string(ZELVO_WINDOW_MODULE_FILE) +
                                        " not found: the program's own location is unknown");
    std::string searched;
    for (const fs::path& candidate : candidates)
        searched += (searched.empty() ? "" : ", ") + platform::path_text(candidate);
    throw platform::ModuleLoadError(std::string(ZELVO_WINDOW_MODULE_FILE) + " not found (looked for " + searched + ")");
}

}  // namespace

int run_gui(const Settings& settings) {
    gui::RunGuiEntry entry = nullptr;
    try {
        entry = load_run_gui_entry();
    } catch (const platform::ModuleLoadError& e) {
        std::cerr << "zelvo-roblox-bridge: error: cannot open the window: " << e.what()
                  << "; run with --headless to serve without it" << std::endl;
        return 1;
    }
    return entry(settings);
}

}  // namespace zelvo
