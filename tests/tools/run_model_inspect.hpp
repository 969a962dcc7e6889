// Runs the built zelvo-model-inspect and keeps its exit status and standard output.
#pragma once

#include "support/child_process.hpp"

#include <string>
#include <vector>

namespace zelvo::testing {

struct Inspection {
    int exit_code;
    std::string output;
};

inline Inspection inspect(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ZELVO_BIN_DIR "/zelvo-model-inspect");
    auto result = run_process(std::move(arguments));
    return {result.exit_code, std::move(result.output)};
}

}  // namespace zelvo::testing
