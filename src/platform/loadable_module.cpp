#include "platform/loadable_module.hpp"

#ifdef _WIN32
#include "platform/paths.hpp"

#include <windows.h>

#include <system_error>
#else
#include <dlfcn.h>
#endif

namespace zelvo::platform {

#ifdef _WIN32

LoadedModule LoadedModule::load(const std::filesystem::path& path) {
    // The module's own folder is searched for the libraries it depends on, as for a program's.
    HMODULE handle = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (handle == nullptr) {
        const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
        throw ModuleLoadError(path_text(path) + ": " + error.message());
    }
    return LoadedModule(handle);
}

void* LoadedModule::entry(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

#else

LoadedModule LoadedModule::load(const std::filesystem::path& path) {
    // Its own symbols stay its own (RTLD_LOCAL): nothing it carries can stand in for the program's.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw ModuleLoadError(reason != nullptr ? reason : path.string() + ": cannot be loaded");
    }
    return LoadedModule(handle);
}

void* LoadedModule::entry(const char* name) const { return dlsym(handle_, name); }

#endif

}  // namespace zelvo::platform
