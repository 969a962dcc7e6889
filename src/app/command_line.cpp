/*
 * Turns the argument list into one action: help text, a usage error listing every unrecognised
 * argument, or a run with or without the window.
 */
#include "app/command_line.hpp"

namespace zelvo {

CommandLine parse_command_line(std::string_view program, const std::vector<std::string_view>& args) {
    std::string usage = "usage: ";
    usage.append(program).append(" [-h] [--headless]\n");
    CommandLine result;
    std::vector<std::string_view> unknown;
    for (std::string_view arg : args) {
        // Help wins at once, even when other arguments before or after it are unknown.
        if (arg == "-h" || arg == "--help") {
            return {CommandLine::Action::show_help,
                    usage +
                        "\nZelvo Roblox Bridge\n\n"
                        "options:\n"
                        "  -h, --help  show this help message and exit\n"
                        "  --headless  Run without the desktop GUI\n",
                    0};
        }
        if (arg == "--headless") {
            result.action = CommandLine::Action::run_headless;
        } else {
            unknown.push_back(arg);
        }
    }
    // For example, --foo bar gives "...: error: unrecognized arguments: --foo bar" after the usage
    // line, with exit status 2.
    if (!unknown.empty()) {
        std::string message = usage;
        message.append(program).append(": error: unrecognized arguments:");
        for (std::string_view arg : unknown) message.append(" ").append(arg);
        message.append("\n");
        return {CommandLine::Action::usage_error, std::move(message), 2};
    }
    return result;
}

}  // namespace zelvo
