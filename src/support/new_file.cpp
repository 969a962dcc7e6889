/*
 * Creates a file with no name yet, writes and copies bytes into it at explicit offsets through a
 * replaceable FileCalls table, and then gives it its final name. Where O_TMPFILE exists, create
 * first tries an unnamed file, and link_as links the descriptor in through /proc/self/fd;
 * otherwise, or when the file system refuses, create makes a hidden ".<clock>-<count>.part" file
 * with O_EXCL, and link_as renames it. An empty hidden_ marks the unnamed case. close() removes a
 * hidden file that was never linked, so a NewFile dropped during an exception leaves nothing
 * behind.
 */
#include "support/new_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zelvo::files {
namespace fs = std::filesystem;

namespace {

// Must run right after the failing call, while errno still describes it.
[[noreturn]] void fail_with_errno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

#ifdef _WIN32
// Windows has no positional write: it seeks, then writes at most 1 GiB per call, since _write
// takes an unsigned count.
std::int64_t system_write_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

// Seeks, then reads at most 1 GiB per call, as system_write_at does.
std::int64_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
    if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return ::_read(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

// _commit flushes the descriptor's data to disk, as fsync does.
int system_sync(int fd) { return ::_commit(fd); }

void close_descriptor(int fd) { ::_close(fd); }
#else
std::int64_t system_write_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}

std::int64_t read_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
    return ::pread(fd, data, size, static_cast<off_t>(offset));
}

int system_sync(int fd) { return ::fsync(fd); }

void close_descriptor(int fd) { ::close(fd); }
#endif

// The copy through memory, where the kernel cannot copy between the files itself.
std::int64_t copy_through_buffer(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::size_t size) {
    // At most 1 MiB moves per call and the caller's loop covers the rest: a 3 MiB request returns
    // at most 1048576.
    constexpr std::size_t PIECE = 1 << 20;
    const std::size_t length = std::min(size, PIECE);
    const auto buffer = std::make_unique_for_overwrite<char[]>(length);
    const std::int64_t got = read_at(from, buffer.get(), length, from_offset);
    // A 0 (the source ended) or -1 goes back to the caller, which turns 0 into EIO.
    if (got <= 0) return got;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
        const std::int64_t n = system_write_at(to, buffer.get() + written, static_cast<std::size_t>(got) - written,
                                               to_offset + written);
        if (n < 0 && errno == EINTR) continue;
        // After a partial write, only the bytes already written are reported, so the caller's loop
        // resumes from there.
        if (n <= 0) return written > 0 ? static_cast<std::int64_t>(written) : -1;
        written += static_cast<std::size_t>(n);
    }
    return got;
}

std::int64_t system_copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::size_t size) {
#ifdef __linux__
    auto in = static_cast<loff_t>(from_offset);
    auto out = static_cast<loff_t>(to_offset);
    const ssize_t n = ::copy_file_range(from, &in, to, &out, size, 0);
    // Refused by the file system (or the kernel), not failed: the bytes are copied the plain way.
    if (n >= 0 || (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)) return n;
#endif
    // Systems other than Linux always take this path.
    return copy_through_buffer(from, from_offset, to, to_offset, size);
}

// The table that FileCalls::system() hands out; tests pass their own instead.
const FileCalls SYSTEM_CALLS{system_write_at, system_copy_range, system_sync};

// The hidden file's name: distinct for every file of this process, and from those of another process
// writing in the same folder.
std::string hidden_name() {
    // Atomic, so that threads creating files at the same time never draw the same number.
    static std::atomic<unsigned long long> made{0};
    std::string name = ".";  // appended: GCC 12 misreports "." + std::string as overlapping copies
    name += std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    name += "-";
    name += std::to_string(made++);
    name += ".part";
    return name;
}

}  // namespace

const FileCalls& FileCalls::system() {
    return SYSTEM_CALLS;
}

NewFile NewFile::create(const fs::path& folder, const FileCalls& calls) {
    // An empty folder means the current directory.
    const fs::path where = folder.empty() ? fs::path(".") : folder;
#ifdef O_TMPFILE
    // linkat through /proc needs no privilege, unlike AT_EMPTY_PATH, so an unnamed file can be linked in.
    const int unnamed = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    // The empty hidden path marks the unnamed file.
    if (unnamed >= 0) return NewFile(unnamed, {}, calls);
    // These errors mean the kernel or file system makes no unnamed file; any other error throws.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail_with_errno("cannot create file", where);
#endif
    const fs::path hidden = where / hidden_name();
#ifdef _WIN32
    // _O_EXCL refuses an existing name, so a name clash throws rather than reusing that file.
    const int fd = ::_wopen(hidden.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
    if (fd < 0) fail_with_errno("cannot create file", hidden);
    return NewFile(fd, hidden, calls);
}

NewFile::NewFile(int fd, fs::path hidden, const FileCalls& calls) noexcept
    : fd_(fd), hidden_(std::move(hidden)), calls_(&calls) {}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), hidden_(std::move(other.hidden_)), calls_(other.calls_) {
    // The source's path is cleared explicitly, since a moved-from path is not guaranteed to be
    // empty.
    other.hidden_.clear();
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        // Closes, and removes if it is hidden, the file held before, then takes over the other's.
        close();
        fd_ = std::exchange(other.fd_, -1);
        hidden_ = std::move(other.hidden_);
        other.hidden_.clear();
        calls_ = other.calls_;
    }
    return *this;
}

NewFile::~NewFile() {
    close();
}

void NewFile::close() noexcept {
    // Already closed, linked or moved from: there is nothing to close or remove.
    if (fd_ < 0) return;
    close_descriptor(std::exchange(fd_, -1));
    if (!hidden_.empty()) {
        std::error_code ignored;
        // Errors are ignored because close is noexcept and runs from the destructor.
        fs::remove(hidden_, ignored);
        hidden_.clear();
    }
}

void NewFile::write_at(std::uint64_t offset, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // Loops because a write may be partial; each call resumes at offset + written.
        const std::int64_t n = calls_->write_at(fd_, bytes.data() + written, bytes.size() - written, offset + written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO is set to give the error a code.
            if (n == 0) errno = EIO;
            fail_with_errno("cannot write file", hidden_);
        }
        written += static_cast<std::size_t>(n);
    }
}

void NewFile::copy_from(const NewFile& source, std::uint64_t from_offset, std::uint64_t size, std::uint64_t to_offset) {
    std::uint64_t copied = 0;
    while (copied < size) {
        const std::int64_t n = calls_->copy_range(source.fd_, from_offset + copied, fd_, to_offset + copied,
                                                  static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the source ended early
            fail_with_errno("cannot write file", hidden_);
        }
        copied += static_cast<std::uint64_t>(n);
    }
}

void NewFile::sync() {
    if (calls_->sync(fd_) != 0) fail_with_errno("cannot write file", hidden_);
}

void NewFile::link_as(const fs::path& target) {
#ifdef O_TMPFILE
    if (hidden_.empty()) {
        // The /proc path names the open unnamed file, and AT_SYMLINK_FOLLOW makes linkat link the
        // file it resolves to rather than the link itself.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
            fail_with_errno("cannot create file", target);
        // With hidden_ empty, close only closes the descriptor.
        close();
        return;
    }
#endif
    // Closed first: Windows renames no file that is open.
    const fs::path hidden = std::exchange(hidden_, fs::path());
    // hidden_ and fd_ are taken out first, so a later close() finds nothing to close or remove.
    close_descriptor(std::exchange(fd_, -1));
    std::error_code ec;
    fs::rename(hidden, target, ec);
    if (ec) {
        std::error_code ignored;
        // The object no longer tracks the hidden file, so a failed rename removes it here.
        fs::remove(hidden, ignored);
        throw fs::filesystem_error("cannot create file", target, ec);
    }
}

}  // namespace zelvo::files
