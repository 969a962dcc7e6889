/*
 * Reads environment variables and finds the user's home directory, and turns paths into UTF-8
 * text.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace zelvo::platform {

std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string path_text(const std::filesystem::path& path) {
    // u8string gives UTF-8 bytes on every system, whereas string() on Windows would use the narrow
    // code page.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path home_directory(const EnvLookup& env) {
#ifdef _WIN32
    if (auto profile = env("USERPROFILE"); profile && !profile->empty()) return std::filesystem::u8path(*profile);
    // Both parts must be set, though either may be empty; they are joined with no separator.
    if (auto drive = env("HOMEDRIVE"), path = env("HOMEPATH"); drive && path)
        return std::filesystem::u8path(*drive + *path);
    return std::filesystem::current_path();
#else
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    // Used when HOME is unset or empty: the password-database entry of the real user id.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return std::filesystem::current_path();
#endif
}

}  // namespace zelvo::platform
