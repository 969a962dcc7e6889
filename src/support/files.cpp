#include "support/files.hpp"

#include "support/new_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zelvo::files {
namespace fs = std::filesystem;

std::string_view extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

std::string_view stem_of(std::string_view name) {
    const std::string_view ext = extension_of(name);
    return ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
}

fs::path tmp_sibling(const fs::path& target) {
    const std::string name = target.filename().string();
    return target.parent_path() / (std::string(stem_of(name)) + ".tmp");
}

std::optional<std::string> read_file(const fs::path& path) {
    // Only regular files: a directory opens fine on POSIX and fails (or throws) only when read.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    try {
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return content;
}

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

#ifdef _WIN32
void write_whole(const fs::path& path, std::string_view content, unsigned) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot create file", path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) fail("cannot write file", path);
}
#else
// Closes a descriptor when its scope ends; a close error after a successful fsync loses nothing.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all of `content` to `fd` and flushes it to the disk.
void write_all(int fd, std::string_view content, const fs::path& path) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            fail("cannot write file", path);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot write file", path);
}

// Raw descriptors so the file is created with its final permissions and reaches the disk before the rename.
void write_whole(const fs::path& path, std::string_view content, unsigned mode) {
    const Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode))};
    if (file.fd < 0) fail("cannot create file", path);
    ::fchmod(file.fd, static_cast<mode_t>(mode));  // an earlier leftover keeps its mode otherwise
    write_all(file.fd, content, path);
}
#endif

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view content, unsigned mode) {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    const fs::path tmp = tmp_sibling(target);
    try {
        write_whole(tmp, content, mode);
        fs::rename(tmp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
}

void write_new_file(const fs::path& target, std::string_view content) {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    NewFile file = NewFile::create(target.parent_path());
    file.write_at(0, content);
    file.sync();
    file.link_as(target);
}

}  // namespace zelvo::files
