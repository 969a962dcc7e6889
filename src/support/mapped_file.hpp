// A file's bytes read through a read-only memory map, and byte content that is either owned or such a
// map, so that a large file is read where it lies instead of being copied into memory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo {

class MappedFile {
public:
    // Maps the whole file read-only. Throws std::filesystem::filesystem_error when it cannot be opened
    // or mapped. The file must not shrink while it is mapped.
    static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view view() const noexcept { return {data_, size_}; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    MappedFile(std::filesystem::path path, const char* data, std::size_t size) noexcept
        : path_(std::move(path)), data_(data), size_(size) {}

    std::filesystem::path path_;
    const char* data_;
    std::size_t size_;
};

// The bytes of a file, held in memory or read through a map; they read alike. Copies share a map.
class FileContent {
public:
    FileContent() = default;
    FileContent(std::string owned) : owned_(std::move(owned)) {}  // NOLINT: bytes at hand convert implicitly
    FileContent(const char* text) : owned_(text) {}               // NOLINT
    explicit FileContent(std::shared_ptr<const MappedFile> file) : file_(std::move(file)) {}

    std::string_view view() const noexcept { return file_ ? file_->view() : std::string_view(owned_); }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: every reader takes a view
    const char* data() const noexcept { return view().data(); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return size() == 0; }
    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }

    // The mapped file the bytes come from; null for bytes held in memory.
    const MappedFile* file() const noexcept { return file_.get(); }

    friend bool operator==(const FileContent& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::string owned_;
    std::shared_ptr<const MappedFile> file_;
};

}  // namespace zelvo
