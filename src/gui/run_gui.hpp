// The desktop window's entry point and its module's export (no toolkit types here: the program includes it).
#pragma once

#include "core/config.hpp"

namespace zelvo::gui {

// Refuses a second copy and busy ports with a dialog, else runs the window with the bridge serving on a
// background thread until the window is closed. Returns the process exit status.
int run_gui(const Settings& settings);

// The window module's one exported entry, which runs run_gui with the settings the loading program read.
inline constexpr const char* RUN_GUI_ENTRY = "zelvo_run_gui";
using RunGuiEntry = int (*)(const Settings& settings);

}  // namespace zelvo::gui
