// The desktop window, loaded from its module when the program opens it, so that the headless program
// never loads the toolkit.
#pragma once

#include "core/config.hpp"

namespace zelvo {

// Finds the window module beside the program (platform::module_candidates), loads it and runs its entry
// until the window has closed; returns the process exit status. A module that is missing or cannot be
// loaded ends the program with status 1 and a message that names it and points to --headless.
int run_gui(const Settings& settings);

}  // namespace zelvo
