// The desktop window's entry point (no toolkit types here: the program's main includes it).
#pragma once

#include "core/config.hpp"

namespace zelvo::gui {

// Refuses a second copy and busy ports with a dialog, else runs the window with the bridge serving on a
// background thread until the window is closed. Returns the process exit status.
int run_gui(const Settings& settings);

}  // namespace zelvo::gui
