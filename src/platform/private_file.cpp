/*
 * Writes a whole file through a temporary sibling that is then renamed over the target.
 * write_private_file creates the parent folders, writes the temporary with the platform's
 * write_new and renames it. If anything throws, the temporary is removed and the exception passes
 * on. fail turns an errno value into std::filesystem::filesystem_error on both platforms.
 */
#include "platform/private_file.hpp"

#include "support/files.hpp"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zelvo::platform {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

#ifdef _WIN32

void write_new(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // ofstream reports no errno, so any failure is given the fixed code EACCES or EIO.
    if (!out) fail("cannot create file", path, EACCES);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) fail("cannot write file", path, EIO);
}

#else

// O_EXCL after the removal: a file or link planted at the temporary's name is never written through.
void write_new(const fs::path& path, std::string_view content) {
    // ENOENT just means there is no leftover temporary, which is the usual case.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove file", path, errno);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) fail("cannot create file", path, errno);
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        // A write interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero-byte write sets no errno, so it is reported as EIO.
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            fail("cannot write file", path, error);
        }
        written += static_cast<std::size_t>(n);
    }
    // fsync pushes the content to disk before write_private_file renames the file into place.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail("cannot write file", path, error);
    }
    if (::close(fd) != 0) fail("cannot write file", path, errno);
}

#endif

}  // namespace

void write_private_file(const fs::path& target, std::string_view content) {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    const fs::path tmp = files::tmp_sibling(target);
    try {
        write_new(tmp, content);
        fs::rename(tmp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
}

}  // namespace zelvo::platform
