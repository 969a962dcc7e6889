/*
 * Finds and starts Roblox Studio and opens folders in the file browser. On Windows, candidate
 * files are gathered in priority order, cut down to existing files kept once each, and handed to
 * the shell one by one before it falls back to the roblox-studio: address. On macOS, `open`
 * commands run through run_quietly until one exits with 0; elsewhere the address goes to the
 * caller's URL opener. The search helpers take their environment and registry readers as
 * parameters.
 */
#include "platform/studio_launch.hpp"

#include "platform/registry.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include "platform/windows_text.hpp"

#include <windows.h>
#include <shellapi.h>
#else
#include "support/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace zelvo::platform {

namespace fs = std::filesystem;

namespace {

// How Windows tells paths apart: case-insensitively.
std::string fold_key(const fs::path& path) {
#ifdef _WIN32
    // The invariant locale lowercases the same way for every user locale; the first call measures
    // the folded length and the second writes the folded text.
    const std::wstring wide = path.wstring();
    if (wide.empty()) return {};
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr, 0);
    std::wstring folded(static_cast<std::size_t>(length), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), static_cast<int>(wide.size()), folded.data(),
                  length, nullptr, nullptr, 0);
    return to_utf8(folded);
#else
    return text::case_fold(path_text(path));
#endif
}

fs::path env_path(const EnvLookup& env, std::string_view name) {
    return fs::u8path(env(name).value_or(""));
}

void add_shortcuts(const fs::path& root, std::vector<fs::path>& targets) {
    std::error_code error;
    if (!fs::is_directory(root, error)) return;
    // The top-level shortcut is added first without checking that it exists, so it comes before
    // any found deeper; the later filter drops it if missing and drops the copy the walk finds
    // again.
    targets.push_back(root / fs::u8path(ROBLOX_STUDIO_SHORTCUT));
    const std::string wanted = fold_key(fs::u8path(ROBLOX_STUDIO_SHORTCUT));
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    // An iteration error ends the walk but keeps what was found so far, while folders that cannot
    // be read are skipped instead of stopping it.
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        if (fold_key(it->path().filename()) == wanted) targets.push_back(it->path());
    }
}

void add_versions(const fs::path& versions, std::vector<fs::path>& targets) {
    std::error_code error;
    if (!fs::is_directory(versions, error)) return;
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    for (fs::directory_iterator it(versions, error), end; !error && it != end; it.increment(error)) {
        // Only folders named version-… whose executable has a readable modification time are kept.
        if (!path_text(it->path().filename()).starts_with("version-")) continue;
        const fs::path executable = it->path() / fs::u8path(ROBLOX_STUDIO_EXECUTABLE);
        std::error_code time_error;
        const fs::file_time_type modified = fs::last_write_time(executable, time_error);
        if (!time_error) found.emplace_back(modified, executable);
    }
    // Newest executable first; the stable sort keeps directory order among equal times.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [modified, executable] : found) targets.push_back(std::move(executable));
}

}  // namespace

std::optional<std::string> read_classes_root_text(std::string_view key, std::string_view value) {
    return read_registry_text(RegistryRoot::classes_root, key, value);
}

std::string command_executable(std::string_view command) {
    if (command.starts_with('"')) {
        const std::string_view rest = command.substr(1);
        // Example: a command starting "C:\Apps\Studio.exe" -protocol gives C:\Apps\Studio.exe,
        // spaces inside the quotes included; with no closing quote, the whole rest of the text is
        // taken.
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(command.substr(0, command.find(' ')));
}

std::vector<fs::path> windows_roblox_studio_launch_targets(const EnvLookup& env, const ClassesRootReader& classes_root) {
    std::vector<fs::path> candidates;
    const fs::path start_menu = fs::path("Microsoft") / "Windows" / "Start Menu";
    add_shortcuts(home_directory(env) / "Desktop", candidates);
    add_shortcuts(env_path(env, "APPDATA") / start_menu, candidates);
    add_shortcuts(env_path(env, "PROGRAMDATA") / start_menu, candidates);
    if (const auto command = classes_root(ROBLOX_STUDIO_PROTOCOL_KEY, "")) {
        if (std::string executable = command_executable(*command); !executable.empty())
            candidates.push_back(fs::u8path(executable));
    }
    add_versions(env_path(env, "LOCALAPPDATA") / "Roblox" / "Versions", candidates);

    std::vector<fs::path> targets;
    std::set<std::string> seen;
    for (fs::path& candidate : candidates) {
        std::error_code error;
        // Missing files and anything that is not a regular file are dropped here, so the helpers
        // may add paths that do not exist.
        if (!fs::is_regular_file(candidate, error)) continue;
        // Paths are compared after being made absolute, normalized and case-folded, so two
        // spellings of one file are tried once, and the spelling that comes first in candidate
        // order is kept.
        if (seen.insert(fold_key(fs::absolute(candidate, error).lexically_normal())).second)
            targets.push_back(std::move(candidate));
    }
    return targets;
}

std::vector<std::vector<std::string>> macos_roblox_studio_launch_commands(const fs::path& applications,
                                                                           const fs::path& user_applications) {
    std::vector<std::vector<std::string>> commands;
    const std::string open(MACOS_OPEN);
    // Bundles found on disk come first, the system Applications folder before the user's, followed
    // by lookups by bundle ID and by name that need no known path.
    for (const fs::path& folder : {applications, user_applications}) {
        for (const char* bundle : {"RobloxStudio.app", "Roblox Studio.app"}) {
            std::error_code error;
            if (const fs::path path = folder / bundle; fs::is_directory(path, error))
                commands.push_back({open, path_text(path)});
        }
    }
    commands.push_back({open, "-b", std::string(MACOS_STUDIO_BUNDLE_ID)});
    commands.push_back({open, "-a", "RobloxStudio"});
    commands.push_back({open, "-a", "Roblox Studio"});
    return commands;
}

#ifdef _WIN32

namespace {

bool shell_open(const std::wstring& target) {
    const auto result = ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace

void launch_roblox_studio(const UrlOpener&) {
    for (const fs::path& target : windows_roblox_studio_launch_targets()) {
        if (shell_open(target.wstring())) return;
    }
    // The address is tried only after every file target failed; if the shell rejects it too, the
    // user gets the not-found message.
    if (!shell_open(to_wide(ROBLOX_STUDIO_URI))) throw LaunchError(std::string(STUDIO_NOT_FOUND_WINDOWS));
}

void open_directory(const fs::path& directory) {
    fs::create_directories(directory);
    const auto result = ShellExecuteW(nullptr, nullptr, directory.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (const auto code = reinterpret_cast<INT_PTR>(result); code <= 32)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Cannot open " + path_text(directory));
}

int run_quietly(const std::vector<std::string>&) {
    // Windows builds start programs through the shell in this file, so this entry point only
    // reports that it is unsupported.
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "run_quietly");
}

#else

int run_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The first element names the program, which posix_spawnp searches for on PATH; the cast only
    // satisfies the C signature, which takes mutable strings.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    const int failed = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::system_error(failed, std::generic_category(), argv[0]);
    int status = 0;
    // waitpid is called again when a signal interrupts it, so an interrupted wait is not reported
    // as a failure.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    // Example: exit code 3 gives 3, and a child killed by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void launch_roblox_studio(const UrlOpener& open_url) {
#ifdef __APPLE__
    (void)open_url;
    for (const auto& command : macos_roblox_studio_launch_commands()) {
        // Any nonzero status moves on to the next command, even when the command ran but found
        // nothing to open.
        if (run_quietly(command) == 0) return;
    }
    throw LaunchError(std::string(STUDIO_NOT_FOUND_MACOS));
#else
    if (!open_url(std::string(ROBLOX_STUDIO_URI))) throw LaunchError(std::string(STUDIO_LAUNCHER_UNAVAILABLE));
#endif
}

void open_directory(const fs::path& directory) {
    // Creating the folder first lets the browser open a path that did not exist yet; if creation
    // fails, filesystem_error is thrown before any command runs.
    fs::create_directories(directory);
#ifdef __APPLE__
    const std::string opener(MACOS_OPEN);
#else
    const std::string opener = "xdg-open";
#endif
    // A nonzero exit from the opener becomes a LaunchError such as "xdg-open exited with status
    // 3".
    if (const int status = run_quietly({opener, path_text(directory)}); status != 0)
        throw LaunchError(opener + " exited with status " + std::to_string(status));
}

#endif

}  // namespace zelvo::platform
