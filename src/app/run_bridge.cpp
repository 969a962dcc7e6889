/*
 * Dispatches the parsed command line: help and usage errors are printed and returned before the
 * settings are read, and only then does a run start, with or without the window.
 */
#include "app/run_bridge.hpp"

#include "app/command_line.hpp"
#include "app/window_module.hpp"
#include "bridge/headless.hpp"
#include "core/config.hpp"

#include <iostream>
#include <string_view>
#include <vector>

namespace zelvo {

int run_bridge(int argc, char** argv) {
    // The program name is fixed rather than taken from argv[0], so messages read the same for both
    // programs.
    const std::string_view program = "zelvo-roblox-bridge";
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const CommandLine command = parse_command_line(program, args);
    if (command.action == CommandLine::Action::show_help) {
        std::cout << command.output;
        return command.exit_status;
    }
    if (command.action == CommandLine::Action::usage_error) {
        std::cerr << command.output;
        return command.exit_status;
    }

    Settings settings;
    try {
        settings = Settings::from_env();
    } catch (const SettingsError& e) {
        std::cerr << program << ": error: " << e.what() << std::endl;
        return 2;
    }
    if (command.action == CommandLine::Action::run_window) return run_gui(settings);
    return run_headless(settings);
}

}  // namespace zelvo
