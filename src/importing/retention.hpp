// The staging folder: a copy of every received model stays here until its Roblox import has succeeded.
#pragma once

#include "support/new_file.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::importing {

// Real directories under the per-user data directory (and the home directory for the oldest builds).
const std::filesystem::path& default_staging_dir();
const std::filesystem::path& previous_failed_upload_dir();  // retired
const std::filesystem::path& legacy_failed_upload_dir();    // retired

// Display text for the window; the same on every platform and not derived from the real directory.
inline constexpr std::string_view STAGING_DISPLAY_PATH = "Zelvo\\ZelvoRobloxBridge\\staging-models";

// The file operations that moving a legacy file relies on; tests replace them to simulate failures.
struct FileMoves {
    void (*rename)(const std::filesystem::path& from, const std::filesystem::path& to);
    void (*copy)(const std::filesystem::path& from, const std::filesystem::path& to);
    void (*remove)(const std::filesystem::path& path);
    static FileMoves system();
};

class StagingStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Without a legacy directory, the default staging directory drains the two retired folders and any
    // other directory drains none. Touches no file.
    explicit StagingStore(std::optional<std::filesystem::path> directory = std::nullopt,
                          std::optional<std::filesystem::path> legacy_directory = std::nullopt,
                          Clock clock = std::chrono::system_clock::now,
                          FileMoves moves = FileMoves::system());

    const std::filesystem::path& directory() const { return directory_; }
    const std::vector<std::filesystem::path>& legacy_directories() const { return legacy_directories_; }

    // Writes the bytes to "<UTC stamp>_<safe name>" (made unique) and returns its path.
    // Throws std::filesystem::filesystem_error when the folder or the file cannot be written.
    std::filesystem::path save(std::string_view file_name, std::string_view data);

    // Stages a file written elsewhere in the staging folder (a received transfer's spool): flushes it to
    // the disk and names it as save() would. Throws std::filesystem::filesystem_error.
    std::filesystem::path adopt(std::string_view file_name, files::NewFile file);

    // Deletes one staged file: true when deleted, false when it did not exist. Throws
    // std::invalid_argument when the file's folder is not the staging folder.
    bool discard(const std::filesystem::path& staged_path);

    // Moves the regular files of the legacy folders into the staging folder; returns their new paths.
    std::vector<std::filesystem::path> migrate_legacy();

    // The last path component reduced to [A-Za-z0-9._-], without "." and "_" at the ends; "model" if empty.
    static std::string _safe_name(std::string_view file_name);
    // `target` when nothing exists there, else the first free "<stem>-N<suffix>" beside it.
    static std::filesystem::path _unique(const std::filesystem::path& target);

private:
    // Names a new staged file under the lock, free and stamped, and has `create` make it there.
    std::filesystem::path _create(std::string_view file_name,
                                  const std::function<void(const std::filesystem::path&)>& create);
    std::vector<std::filesystem::path> _drain_legacy(const std::filesystem::path& legacy_directory);

    std::filesystem::path directory_;
    std::vector<std::filesystem::path> legacy_directories_;
    Clock clock_;
    FileMoves moves_;
    std::mutex mutex_;
};

}  // namespace zelvo::importing
