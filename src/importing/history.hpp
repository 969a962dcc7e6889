// The persistent list of Roblox uploads, one record per upload operation, kept in one JSON file.
#pragma once

#include "support/json_text.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace zelvo::importing {

// In the home directory, not under the per-user data directory.
const std::filesystem::path& default_history_file();
const std::filesystem::path& legacy_history_file();  // read when the default file is missing, never written

class UploadHistory {
public:
    // Loads at once. The default file falls back to the legacy file while it does not exist yet.
    explicit UploadHistory(std::filesystem::path path = default_history_file());
    // Loads from `legacy_source` instead when nothing exists at `path` and the legacy file does.
    UploadHistory(std::filesystem::path path, std::optional<std::filesystem::path> legacy_source);

    const std::filesystem::path& path() const { return path_; }

    // Copies of every record, newest first.
    std::vector<Json> all() const;

    // Sets the members of `values` (an object) on the first record with this id, appending a record holding
    // only the id when there is none, and saves. Throws std::filesystem::filesystem_error when the save
    // fails; the change stays in memory and is written by the next successful save.
    void upsert(std::string_view record_id, const Json& values);
    // Removes every record with this id, then saves.
    void remove(std::string_view record_id);
    // Removes every record, then saves.
    void clear();

private:
    void save() const;

    std::filesystem::path path_;
    Json records_;  // array, file order (oldest first)
    mutable std::mutex mutex_;
};

}  // namespace zelvo::importing
