/*
 * Wraps the Windows named mutex that marks a running desktop copy in a move-only guard; on other
 * systems the guard holds nothing and acquiring it always succeeds.
 */
#include "platform/single_instance.hpp"

#ifdef _WIN32
#include "platform/windows_text.hpp"

#include <system_error>
#include <windows.h>
#endif

namespace zelvo::platform {

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
    if (this != &other) {
        // The guard's own handle is released before it takes the other's, and self-assignment is
        // skipped so the kept handle is not closed.
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

#ifdef _WIN32

void SingleInstanceGuard::close() noexcept {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

std::optional<SingleInstanceGuard> acquire_single_instance_guard(std::string_view mutex_name) {
    SetLastError(0);
    HANDLE handle = CreateMutexW(nullptr, FALSE, to_wide(mutex_name).c_str());
    const DWORD error = GetLastError();
    if (handle == nullptr) throw std::system_error(static_cast<int>(error), std::system_category(), "CreateMutexW");
    // CreateMutexW still returns a handle when the mutex already exists, and closing it keeps this
    // copy from holding the other copy's mutex open.
    if (error == WINDOWS_ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return std::nullopt;
    }
    return SingleInstanceGuard(handle);
}

#else

void SingleInstanceGuard::close() noexcept { handle_ = nullptr; }

std::optional<SingleInstanceGuard> acquire_single_instance_guard(std::string_view) {
    return SingleInstanceGuard();
}

#endif

}  // namespace zelvo::platform
