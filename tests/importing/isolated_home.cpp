// Points the home and data directories of the whole test program at a private temporary folder before
// any test runs, so the default staging folder and history file never touch the real ones.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

const bool isolated = [] {
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("zelvo-test-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(std::getenv("HOME"), ignored);
    });
    return true;
}();

}  // namespace
