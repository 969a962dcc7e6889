// The bridge's command line run: options, settings, then the bridge. Both programs start here.
#pragma once

namespace zelvo {

// Parses the arguments (argv[1..argc)), reads the settings and runs the bridge until it stops; returns
// the process's exit status.
int run_bridge(int argc, char** argv);

}  // namespace zelvo
