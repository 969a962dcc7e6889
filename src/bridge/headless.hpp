// Runs the bridge without a window: the local servers on one event loop in the foreground.
#pragma once

#include "core/config.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace zelvo {

// Serves until SIGINT or SIGTERM and returns the process exit status: 0 after a stop, non-zero when the
// servers could not start. SIGINT lets running DCC imports finish first and says so; a second SIGINT, or
// SIGTERM, ends them at once.
int run_headless(const Settings& settings);

// Where the entries not yet printed start in `current`, a later copy of the event log than `previous`.
// The log keeps only its newest entries, so what is new follows the longest tail of `previous` that
// begins `current`.
std::size_t _first_new_event(const std::vector<std::string>& previous, const std::vector<std::string>& current);

}  // namespace zelvo
