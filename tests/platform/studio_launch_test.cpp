// Starting Roblox Studio and opening folders: the Windows target list over a folder tree and registry value
// the test makes, the macOS command list, and the POSIX launch and folder opener with stand-in commands.
#include "platform/single_instance.hpp"
#include "platform/studio_launch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Each test gets an empty folder under the temp directory, plus an environment map and a handler
// value. The functions under test read these through lookups, not from the real system.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // The name includes the process ID, so test processes running at once do not share a
        // folder. remove_all first clears anything left by a run that stopped before TearDown.
        dir_ = fs::temp_directory_path() / ("zelvo-launch-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Makes the parent folders, writes one byte, and returns the full path, so a folder tree is
    // built one call per file.
    fs::path touch(const fs::path& relative) {
        const fs::path path = dir_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    // The map is copied into the lambda when env() is called, so later changes to env_ do not
    // reach a lookup already handed out. A name missing from the map reads as unset.
    EnvLookup env() const {
        return [vars = env_](std::string_view name) -> std::optional<std::string> {
            const auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
    // Only the default value, an empty value name, of the roblox-studio open command key is
    // answered. protocol_handler_ is read through this on each call, so a test can change the
    // handler between calls.
    ClassesRootReader registry() const {
        return [this](std::string_view key, std::string_view value) -> std::optional<std::string> {
            if (key != "roblox-studio\\shell\\open\\command" || !value.empty()) return std::nullopt;
            return protocol_handler_;
        };
    }

    fs::path dir_;
    std::map<std::string, std::string> env_;
    std::optional<std::string> protocol_handler_;
};

// A quoted command yields the text inside the quotes. An unquoted one is cut at its first space,
// so the Program Files path gives "C:\Program". A command with no space comes back whole, an
// unclosed quote yields all text after it, and empty stays empty.
TEST(CommandExecutable, QuotedOrUpToTheFirstSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("C:\Program Files\Roblox\RobloxStudioBeta.exe" %1)", R"(C:\Program Files\Roblox\RobloxStudioBeta.exe)"},
        {R"(C:\Program Files\Roblox\RobloxStudioBeta.exe %1)", R"(C:\Program)"},
        {R"(C:\Roblox\Studio.exe)", R"(C:\Roblox\Studio.exe)"},
        {R"("C:\unterminated)", R"(C:\unterminated)"},
        {"", ""},
    };
    for (const auto& [command, executable] : cases) EXPECT_EQ(command_executable(command), executable) << command;
}

TEST_F(Scratch, WindowsTargetsInOrderEachOnce) {
    // HOME and USERPROFILE name the same folder, yet the Desktop shortcut must still appear only
    // once.
    env_ = {{"HOME", (dir_ / "home").string()}, {"USERPROFILE", (dir_ / "home").string()},
            {"APPDATA", (dir_ / "roaming").string()}, {"LOCALAPPDATA", (dir_ / "local").string()}};
    // The expected order is Desktop shortcut, Start Menu shortcut, handler, then version
    // executables newest first. The lowercase ".LNK" name still matches, while "Roblox Player.lnk"
    // and the "other-ccc" folder must stay out.
    const fs::path desktop = touch("home/Desktop/Roblox Studio.lnk");
    const fs::path nested = touch("roaming/Microsoft/Windows/Start Menu/Programs/Roblox/roblox studio.LNK");
    touch("roaming/Microsoft/Windows/Start Menu/Programs/Roblox/Roblox Player.lnk");
    const fs::path older = touch("local/Roblox/Versions/version-aaa/RobloxStudioBeta.exe");
    const fs::path newer = touch("local/Roblox/Versions/version-bbb/RobloxStudioBeta.exe");
    touch("local/Roblox/Versions/other-ccc/RobloxStudioBeta.exe");
    // Explicit write times, two hours and one hour back, fix which version is newer whatever order
    // the files were made in.
    fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::last_write_time(newer, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const fs::path handler = touch("Program Files/Roblox/RobloxStudioBeta.exe");
    protocol_handler_ = "\"" + handler.string() + "\" %1";

    EXPECT_EQ(windows_roblox_studio_launch_targets(env(), registry()),
              (Paths{desktop, nested, handler, newer, older}))
        << "PROGRAMDATA unset is skipped; the top-level Desktop shortcut is listed once";

    // Unquoted, the command is cut at the space in "Program Files". That path does not exist, so
    // the handler drops out of the list.
    protocol_handler_ = handler.string() + " %1";
    EXPECT_EQ(windows_roblox_studio_launch_targets(env(), registry()), (Paths{desktop, nested, newer, older}))
        << "an unquoted path with spaces is cut at its first space and does not exist";

    protocol_handler_ = newer.string();
    EXPECT_EQ(windows_roblox_studio_launch_targets(env(), registry()), (Paths{desktop, nested, newer, older}))
        << "a target named twice is tried once";
}

// A folder named like a shortcut, a version folder with no executable and a handler naming a
// missing file must all give an empty list.
TEST_F(Scratch, WindowsTargetsNeverNameMissingFiles) {
    env_ = {{"HOME", (dir_ / "home").string()}, {"LOCALAPPDATA", (dir_ / "local").string()}};
    fs::create_directories(dir_ / "home" / "Desktop" / "Roblox Studio.lnk");  // a folder, not a file
    fs::create_directories(dir_ / "local" / "Roblox" / "Versions" / "version-empty");
    protocol_handler_ = (dir_ / "gone.exe").string();
    EXPECT_EQ(windows_roblox_studio_launch_targets(env(), registry()), Paths{});
}

// With no bundles present, only the three fallbacks come back: open by bundle identifier, then by
// two application names. Bundles found in the first folder come before those in the second, and
// each is opened by its path.
TEST_F(Scratch, MacosCommandsTryBundlesThenIdentifierThenNames) {
    const std::vector<std::vector<std::string>> fallbacks = {
        {"/usr/bin/open", "-b", "com.roblox.RobloxStudio"},
        {"/usr/bin/open", "-a", "RobloxStudio"},
        {"/usr/bin/open", "-a", "Roblox Studio"},
    };
    EXPECT_EQ(macos_roblox_studio_launch_commands(dir_ / "Applications", dir_ / "home" / "Applications"), fallbacks);

    fs::create_directories(dir_ / "Applications" / "Roblox Studio.app");
    fs::create_directories(dir_ / "home" / "Applications" / "RobloxStudio.app");
    // A regular file at the other bundle name in the system folder must not be listed.
    touch("Applications/RobloxStudio.app");  // a file is no bundle
    auto expected = fallbacks;
    // Both inserts go at the front, so the second insert ends up first: system bundle, home
    // bundle, then the fallbacks.
    expected.insert(expected.begin(), {"/usr/bin/open", (dir_ / "home" / "Applications" / "RobloxStudio.app").string()});
    expected.insert(expected.begin(), {"/usr/bin/open", (dir_ / "Applications" / "Roblox Studio.app").string()});
    EXPECT_EQ(macos_roblox_studio_launch_commands(dir_ / "Applications", dir_ / "home" / "Applications"), expected);
}

#ifndef _WIN32
// Puts a stand-in `xdg-open` first on PATH: it records its arguments and exits with `status`.
class FolderOpener : public Scratch {
protected:
    // PATH is set to dir_/bin alone, so open_directory finds only the script the test writes
    // there, or nothing. The old PATH is kept for TearDown.
    void SetUp() override {
        Scratch::SetUp();
        previous_path_ = std::getenv("PATH");
        ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", previous_path_.c_str(), 1);
        Scratch::TearDown();
    }
    // Writes a shell script named xdg-open that saves its arguments to dir_/opened, prints one
    // more line to stdout and exits with status. owner_all makes it executable.
    void stand_in(int status) {
        const fs::path script = touch("bin/xdg-open");
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << (dir_ / "opened").string() << "'\necho noise\nexit "
                              << status << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    // Returns the first recorded line. It is empty if the script never ran, because the file is
    // then missing and getline reads nothing.
    std::string opened() {
        std::ifstream in(dir_ / "opened");
        std::string line;
        std::getline(in, line);
        return line;
    }
    std::string previous_path_;
};

// The staging folder and all its missing parents must exist afterwards, and the path must be the
// script's only argument.
TEST_F(FolderOpener, CreatesTheFolderAndOpensIt) {
    stand_in(0);
    const fs::path staging = dir_ / "data" / "Zelvo" / "RobloxBridge" / "staging-models";
    open_directory(staging);
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_EQ(opened(), staging.string());
}

// A nonzero exit raises LaunchError naming the command and the status.
TEST_F(FolderOpener, FailuresNameTheCommand) {
    stand_in(4);
    try {
        open_directory(dir_ / "staging");
        FAIL() << "no error";
    } catch (const LaunchError& e) {
        EXPECT_STREQ(e.what(), "xdg-open exited with status 4");
    }
    // With no xdg-open on PATH, the failure to start it comes through as std::system_error.
    fs::remove(dir_ / "bin" / "xdg-open");
    EXPECT_THROW(open_directory(dir_ / "staging"), std::system_error) << "no opener at all";
}

// The URL opener must be called exactly once with "roblox-studio:". A false return from it becomes
// a LaunchError.
TEST(StudioLaunch, LinuxHandsTheAddressToTheUrlHandler) {
    std::vector<std::string> asked;
    launch_roblox_studio([&](const std::string& url) {
        asked.push_back(url);
        return true;
    });
    EXPECT_EQ(asked, std::vector<std::string>{"roblox-studio:"});
    try {
        launch_roblox_studio([](const std::string&) { return false; });
        FAIL() << "no error";
    } catch (const LaunchError& e) {
        EXPECT_STREQ(e.what(), "Roblox Studio launcher is unavailable");
    }
}

// Away from Windows the mutex name is not used, and each call returns a guard, so two calls in one
// process both succeed.
TEST(SingleInstance, OtherSystemsAlwaysGetAnEmptyGuard) {
    auto first = acquire_single_instance_guard(WINDOWS_SINGLE_INSTANCE_MUTEX);
    auto second = acquire_single_instance_guard(WINDOWS_SINGLE_INSTANCE_MUTEX);
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(second.has_value()) << "the port probe catches a second copy here";
}
#endif

}  // namespace
}  // namespace zelvo::platform
