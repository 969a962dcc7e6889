/*
 * Sets process-wide desktop settings, with the platform chosen at compile time. On Windows the
 * DPI-awareness and thread-description functions are looked up by name at run time, so the program
 * still starts where they are missing. Elsewhere thread names go through pthread_setname_np.
 * enable_dpi_awareness tries its calls in turn and reports the first one it settles on.
 */
#include "platform/desktop_process.hpp"

#include <string>

#ifdef _WIN32
#include "platform/windows_text.hpp"

#include <windows.h>
#else
#include <pthread.h>
#endif

namespace zelvo::platform {

#ifdef _WIN32

namespace {

// The DPI calls are looked up at run time: each exists only from some Windows version on.
template <typename Function>
Function find_function(const wchar_t* module, const char* name) {
    // A null handle means the library is absent, so the caller gets nullptr, just as for a missing
    // export.
    HMODULE handle = LoadLibraryW(module);
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

}  // namespace

DpiAwareness enable_dpi_awareness() {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    using SetAwareness = HRESULT(WINAPI*)(int);
    using SetAware = BOOL(WINAPI*)();
    // Falls through to the next call both when the function is missing and when it returns FALSE.
    if (auto set_context = find_function<SetContext>(L"user32.dll", "SetProcessDpiAwarenessContext");
        set_context != nullptr && set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))))
        return DpiAwareness::per_monitor_v2;
    // Once this function exists, the result is system_shell_scaling whatever the call returns, and
    // the legacy call is never tried.
    if (auto set_awareness = find_function<SetAwareness>(L"shcore.dll", "SetProcessDpiAwareness")) {
        set_awareness(1);
        return DpiAwareness::system_shell_scaling;
    }
    if (auto set_aware = find_function<SetAware>(L"user32.dll", "SetProcessDPIAware")) set_aware();
    return DpiAwareness::system_legacy;
}

void set_current_thread_name(std::string_view name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // kernel32 is loaded in every Windows process, so GetModuleHandleW is enough here; when the
    // export is absent the name is simply not set.
    if (auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription"))))
        set_description(GetCurrentThread(), to_wide(name).c_str());
}

#else

DpiAwareness enable_dpi_awareness() { return DpiAwareness::not_windows; }

void set_current_thread_name(std::string_view name) {
#ifdef __APPLE__
    // The macOS form names only the calling thread, so it takes no thread handle.
    pthread_setname_np(std::string(name).c_str());
#else
    // Linux allows 16 bytes including the terminating NUL and rejects longer names, so the name is
    // cut to 15 bytes first.
    constexpr std::size_t LINUX_THREAD_NAME_BYTES = 15;
    pthread_setname_np(pthread_self(), std::string(name.substr(0, LINUX_THREAD_NAME_BYTES)).c_str());
#endif
}

#endif

}  // namespace zelvo::platform
