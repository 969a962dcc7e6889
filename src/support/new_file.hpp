// A file written at chosen offsets that gets its name only once it is complete, so that a half-written
// file never appears under a name, and one that is given up leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::files {

// The system calls a NewFile makes on its descriptor; tests replace them to simulate a full disk or a
// failing device. Each returns as its POSIX namesake does: a count, or -1 with errno set.
struct FileCalls {
    // pwrite(2).
    std::int64_t (*write_at)(int fd, const char* data, std::size_t size, std::uint64_t offset);
    // Copies up to `size` bytes from `from` at `from_offset` to `to` at `to_offset`, in the kernel where
    // it can (copy_file_range(2) on Linux), else through a buffer.
    std::int64_t (*copy_range)(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::size_t size);
    // fsync(2).
    int (*sync)(int fd);

    static const FileCalls& system();
};

class NewFile {
public:
    // A new, empty file in `folder`, which must exist. On Linux it is an unnamed file (nothing at all is
    // left if the process dies); where the file system makes none, and on other systems, it is a hidden
    // ".<unique>.part" file in the folder. Throws std::filesystem::filesystem_error.
    static NewFile create(const std::filesystem::path& folder, const FileCalls& calls = FileCalls::system());

    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    // Closes the file; unless it was linked, nothing of it stays.
    ~NewFile();

    // Writes all of `bytes` at `offset`. Throws std::filesystem::filesystem_error.
    void write_at(std::uint64_t offset, std::string_view bytes);
    // Copies `size` bytes at `from_offset` of `source` to `to_offset` of this file. Throws
    // std::filesystem::filesystem_error.
    void copy_from(const NewFile& source, std::uint64_t from_offset, std::uint64_t size, std::uint64_t to_offset);
    // Flushes the file's bytes to the disk. Throws std::filesystem::filesystem_error.
    void sync();
    // Gives the complete file the name `target`, in the same folder, where nothing may exist yet, and
    // closes it. Throws std::filesystem::filesystem_error; nothing is then under `target`.
    void link_as(const std::filesystem::path& target);

private:
    NewFile(int fd, std::filesystem::path hidden, const FileCalls& calls) noexcept;
    void close() noexcept;

    int fd_ = -1;
    std::filesystem::path hidden_;  // the fallback file's path; empty for an unnamed file
    const FileCalls* calls_;
};

}  // namespace zelvo::files
