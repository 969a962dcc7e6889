// Keeps a second copy of the desktop window from starting: a named mutex on Windows, nothing elsewhere
// (there the port probe catches a second copy).
#pragma once

#include <optional>
#include <string_view>

namespace zelvo::platform {

inline constexpr std::string_view WINDOWS_SINGLE_INSTANCE_MUTEX = "Local\\ZelvoBridge.Desktop.Gui";
inline constexpr unsigned long WINDOWS_ERROR_ALREADY_EXISTS = 183;

// Holds the mutex handle (or nothing) until closed or destroyed; closing twice closes the handle once.
class SingleInstanceGuard {
public:
    SingleInstanceGuard() = default;
    explicit SingleInstanceGuard(void* handle) : handle_(handle) {}
    SingleInstanceGuard(SingleInstanceGuard&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    SingleInstanceGuard& operator=(SingleInstanceGuard&& other) noexcept;
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    ~SingleInstanceGuard() { close(); }

    void close() noexcept;

private:
    void* handle_ = nullptr;
};

// A guard, or nullopt when another copy already holds the mutex. Throws std::system_error with the
// operating system's error when the mutex cannot be created.
std::optional<SingleInstanceGuard> acquire_single_instance_guard(std::string_view mutex_name);

}  // namespace zelvo::platform
