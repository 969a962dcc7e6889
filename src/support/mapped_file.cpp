/*
 * Opens a file read-only, maps all of it into memory and wraps the view in a MappedFile whose
 * destructor unmaps it; the Windows and POSIX branches differ only in their system calls. Each
 * failure throws a filesystem_error carrying the system's error code, built by refuse. The file
 * and mapping handles close when open returns, and the view alone keeps the bytes reachable. An
 * empty file gets no map: its MappedFile points at an empty literal with size 0, and the
 * destructor checks that size to skip unmapping.
 */
#include "support/mapped_file.hpp"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zelvo {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Reads the thread's last Win32 error when the throw is built, so it must run right after the
// failing call.
[[noreturn]] void refuse(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

// Closes a handle when its scope ends.
struct Handle {
    HANDLE handle;
    ~Handle() {
        // A null handle (failed CreateFileMappingW) and INVALID_HANDLE_VALUE (failed CreateFileW)
        // both mean nothing to close.
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};
#else
// Takes errno as the failed call left it, so no call that sets errno may come in between.
[[noreturn]] void refuse(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes the descriptor when its scope ends; the negative value from a failed open is left alone.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};
#endif

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const fs::path& path) {
#ifdef _WIN32
    // Shared for deleting, so that the staged copy can go while a map of it is still open elsewhere.
    const Handle file{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) refuse("cannot open file", path);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.handle, &size)) refuse("cannot read file", path);
    // An empty file cannot be mapped; it needs no map.
    if (size.QuadPart == 0) return std::shared_ptr<const MappedFile>(new MappedFile(path, "", 0));
    // Sizes 0 and 0 map the whole file at its current length.
    const Handle mapping{::CreateFileMappingW(file.handle, nullptr, PAGE_READONLY, 0, 0, nullptr)};
    if (mapping.handle == nullptr) refuse("cannot map file", path);
    const void* view = ::MapViewOfFile(mapping.handle, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) refuse("cannot map file", path);
    return std::shared_ptr<const MappedFile>(
        new MappedFile(path, static_cast<const char*>(view), static_cast<std::size_t>(size.QuadPart)));
#else
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) refuse("cannot open file", path);
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) refuse("cannot read file", path);
    // fstat succeeded and set no errno, so EINVAL is set by hand to give the error a code.
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        refuse("not a regular file", path);
    }
    // No mmap here, since a zero-length map fails.
    if (status.st_size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(path, "", 0));
    const auto size = static_cast<std::size_t>(status.st_size);
    // The map stays readable after the descriptor closes at return.
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd, 0);
    if (view == MAP_FAILED) refuse("cannot map file", path);
    return std::shared_ptr<const MappedFile>(new MappedFile(path, static_cast<const char*>(view), size));
#endif
}

MappedFile::~MappedFile() {
    // Size 0 marks the empty-file case, whose data_ is a literal and was never mapped.
    if (size_ == 0) return;
#ifdef _WIN32
    ::UnmapViewOfFile(data_);
#else
    ::munmap(const_cast<char*>(data_), size_);
#endif
}

}  // namespace zelvo
