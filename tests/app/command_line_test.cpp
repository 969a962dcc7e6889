/*
 * Checks that parse_command_line accepts only exact option spellings and returns the action, exit
 * status and text to print for each.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using Action = CommandLine::Action;

// A repeated --headless is accepted and help overrides it. A prefix, an "=value" form, a stray
// argument or a wrong-case short option gives a usage error with status 2.
TEST(CommandLine, OnlyExactKnownOptions) {
    struct Case {
        std::vector<std::string_view> args;
        Action action;
        int exit_status;
    };
    const Case cases[] = {
        {{}, Action::run_window, 0},
        {{"--headless"}, Action::run_headless, 0},
        {{"--headless", "--headless"}, Action::run_headless, 0},
        {{"-h"}, Action::show_help, 0},
        {{"--headless", "--help"}, Action::show_help, 0},
        {{"--head"}, Action::usage_error, 2},
        {{"--headless=x"}, Action::usage_error, 2},
        {{"--headless", "extra"}, Action::usage_error, 2},
        {{"-H"}, Action::usage_error, 2},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_command_line("bridge", c.args);
        EXPECT_EQ(parsed.action, c.action) << testing::PrintToString(c.args);
        EXPECT_EQ(parsed.exit_status, c.exit_status);
    }
}

TEST(CommandLine, HelpAndUsageTexts) {
    const auto help = parse_command_line("bridge", {"--help"});
    EXPECT_NE(help.output.find("Zelvo Roblox Bridge"), std::string::npos);
    EXPECT_NE(help.output.find("--headless  Run without the desktop GUI"), std::string::npos);
    // All unrecognized arguments are listed, in order, on the error line after the usage line.
    EXPECT_EQ(parse_command_line("bridge", {"--x", "y"}).output,
              "usage: bridge [-h] [--headless]\nbridge: error: unrecognized arguments: --x y\n");
}

}  // namespace
}  // namespace zelvo
