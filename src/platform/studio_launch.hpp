// Starting Roblox Studio from the places each system keeps it, and opening a folder in the file browser.
#pragma once

#include "platform/paths.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::platform {

inline constexpr std::string_view ROBLOX_STUDIO_URI = "roblox-studio:";
inline constexpr std::string_view ROBLOX_STUDIO_SHORTCUT = "Roblox Studio.lnk";
inline constexpr std::string_view ROBLOX_STUDIO_PROTOCOL_KEY = "roblox-studio\\shell\\open\\command";
inline constexpr std::string_view ROBLOX_STUDIO_EXECUTABLE = "RobloxStudioBeta.exe";
inline constexpr std::string_view MACOS_STUDIO_BUNDLE_ID = "com.roblox.RobloxStudio";
inline constexpr std::string_view MACOS_OPEN = "/usr/bin/open";

inline constexpr std::string_view STUDIO_NOT_FOUND_WINDOWS =
    "Roblox Studio installation was not found; repair its shortcut or reinstall Studio";
inline constexpr std::string_view STUDIO_NOT_FOUND_MACOS = "Roblox Studio installation was not found in Applications";
inline constexpr std::string_view STUDIO_LAUNCHER_UNAVAILABLE = "Roblox Studio launcher is unavailable";

// A launch or folder opening that failed; the message is shown to the user as it is.
class LaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a text value under HKEY_CLASSES_ROOT (key path, value name; "" is the default value).
using ClassesRootReader = std::function<std::optional<std::string>(std::string_view key, std::string_view value)>;
std::optional<std::string> read_classes_root_text(std::string_view key, std::string_view value);

// The executable of a shell command line: the text between the first two double quotes when it starts
// with one, else the text before the first space.
std::string command_executable(std::string_view command);

// The existing files to try on Windows, in order: "Roblox Studio.lnk" on the Desktop and in both Start
// Menus (top level first, then anywhere below), the roblox-studio: protocol handler's executable, then
// the installed versions newest first. Each file once (paths compared case-insensitively).
std::vector<std::filesystem::path> windows_roblox_studio_launch_targets(
    const EnvLookup& env = process_env, const ClassesRootReader& classes_root = read_classes_root_text);

// The commands to try on macOS, in order: `open` on each Studio bundle found in the two folders, then by
// bundle identifier, then by the two application names.
std::vector<std::vector<std::string>> macos_roblox_studio_launch_commands(
    const std::filesystem::path& applications = "/Applications",
    const std::filesystem::path& user_applications = home_directory() / "Applications");

// Asks the system's default URL handler to open an address; false when nothing accepted it.
using UrlOpener = std::function<bool(const std::string& url)>;

// Starts Roblox Studio: Windows tries each target and then the roblox-studio: address with the shell;
// macOS runs each command until one exits with status 0; other systems hand the address to `open_url`.
// Throws LaunchError with the platform's not-found message, or std::system_error when a command cannot
// be started.
void launch_roblox_studio(const UrlOpener& open_url);

// Creates the folder with its parents and opens it in the file browser (the shell on Windows, `open` on
// macOS, `xdg-open` elsewhere, waiting for the command). Throws std::filesystem::filesystem_error or
// std::system_error, or LaunchError naming the command and its exit status.
void open_directory(const std::filesystem::path& directory);

// Runs a command with its output discarded and waits for it; its exit status (128 + the signal number
// when a signal ended it). Throws std::system_error when it cannot be started.
int run_quietly(const std::vector<std::string>& argv);

}  // namespace zelvo::platform
