// Runs the bridge without a window: the local servers on one event loop in the foreground.
#pragma once

#include "core/config.hpp"

namespace zelvo {

// Serves until SIGINT or SIGTERM and returns the process exit status: 0 after a clean stop, non-zero
// when the servers could not start.
int run_headless(const Settings& settings);

}  // namespace zelvo
