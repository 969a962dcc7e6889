// The bridge's command line: --headless, -h/--help, nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

struct CommandLine {
    enum class Action { run_window, run_headless, show_help, usage_error };
    Action action = Action::run_window;
    std::string output;  // help text (standard output) or usage error (standard error)
    int exit_status = 0; // for show_help and usage_error
};

CommandLine parse_command_line(std::string_view program, const std::vector<std::string_view>& args);

}  // namespace zelvo
