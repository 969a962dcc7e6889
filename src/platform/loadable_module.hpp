// Libraries the program loads only when it needs them (dlopen, LoadLibraryW), and the one entry each exports.
#pragma once

#include <filesystem>
#include <stdexcept>

// Marks a module's exported entry: a C name, visible outside the module while everything else stays hidden.
#ifdef _WIN32
#define ZELVO_MODULE_ENTRY extern "C" __declspec(dllexport)
#else
#define ZELVO_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
#endif

namespace zelvo::platform {

// A module that could not be loaded; what() is the system's reason, naming the file.
class ModuleLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A loaded module. It is never unloaded: a toolkit it brings in keeps threads and exit handlers that must
// not outlive their code, so it stays until the process ends.
class LoadedModule {
public:
    // Loads the module at `path` with every symbol it needs resolved now, so a missing library fails here
    // rather than at a later call. Throws ModuleLoadError.
    static LoadedModule load(const std::filesystem::path& path);

    // The address of the exported entry `name`, or nullptr when the module has none.
    void* entry(const char* name) const;

private:
    explicit LoadedModule(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace zelvo::platform
