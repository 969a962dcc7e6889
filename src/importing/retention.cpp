/*
 * Keeps model files in a staging folder under names made of a UTC stamp and a sanitised file name,
 * with a numeric suffix when a name is taken. Writes, discards and legacy migration each hold the
 * store's mutex, so within the process the check that a path is free and the creation of that path
 * happen together. migrate_legacy moves files in from older failed-upload folders through the
 * FileMoves hooks: it renames first and copies when renaming fails. discard deletes only direct
 * children of the staging folder, compared in a normalised form.
 */
#include "importing/retention.hpp"

#include "core/config.hpp"
#include "importing/name_rules.hpp"
#include "support/files.hpp"
#include "support/time_format.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <cwctype>
#endif

namespace zelvo::importing {
namespace fs = std::filesystem;

namespace {

// The form in which two folder paths are compared: absolute, links followed, missing parts allowed, and
// case-insensitive where the platform's paths are.
fs::path::string_type comparable(const fs::path& path) {
    // weakly_canonical resolves the part of the path that exists and keeps the rest, so a staging
    // folder that has not been created yet still compares.
    fs::path::string_type s = fs::weakly_canonical(fs::absolute(path)).native();
#ifdef _WIN32
    // Lowercasing each wchar_t makes "C:\Staging" and "c:\staging" compare equal.
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
#endif
    return s;
}

bool exists_entry(const fs::path& path) {
    // A dangling symbolic link is an entry too: writing through it would land outside the folder.
    return fs::exists(fs::symlink_status(path));
}

std::vector<fs::path> regular_files_sorted(const fs::path& directory) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Sorting fixes the drain order, and with it which colliding file gets which "-n" suffix.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
#ifdef _WIN32
        return comparable(a) < comparable(b);
#else
        return a.native() < b.native();  // byte order of UTF-8 is code-point order
#endif
    });
    return files;
}

// Subfolders alone do not make a legacy folder worth migrating.
bool holds_regular_file(const fs::path& directory) {
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file()) return true;
    }
    return false;
}

}  // namespace

const fs::path& default_staging_dir() {
    // A function-local static is built once, on the first call, with thread-safe initialisation,
    // so app_data_dir is read only then.
    static const fs::path dir = app_data_dir() / "staging-models";
    return dir;
}

const fs::path& previous_failed_upload_dir() {
    static const fs::path dir = app_data_dir() / "failed-uploads";
    return dir;
}

const fs::path& legacy_failed_upload_dir() {
    static const fs::path dir = platform::home_directory() / ".zelvo" / "roblox-bridge" / "failed-uploads";
    return dir;
}

// These are the throwing overloads, so a failure surfaces as filesystem_error, which _drain_legacy
// catches to fall back. With default options copy_file fails when the target already exists.
FileMoves FileMoves::system() {
    return FileMoves{
        [](const fs::path& from, const fs::path& to) { fs::rename(from, to); },
        [](const fs::path& from, const fs::path& to) { fs::copy_file(from, to); },
        [](const fs::path& path) { fs::remove(path); },
    };
}

StagingStore::StagingStore(std::optional<fs::path> directory, std::optional<fs::path> legacy_directory, Clock clock,
                           FileMoves moves)
    : directory_(directory.value_or(default_staging_dir())), clock_(std::move(clock)), moves_(moves) {
    // An explicit legacy folder replaces the defaults. A custom staging folder given without one
    // migrates nothing.
    if (legacy_directory) {
        legacy_directories_.push_back(*legacy_directory);
    } else if (directory_ == default_staging_dir()) {
        legacy_directories_ = {previous_failed_upload_dir(), legacy_failed_upload_dir()};
    }
}

// Example on Windows: "C:\models\my car.glb" loses its drive, the backslashes become slashes, and
// the last component "my car.glb" becomes "my_car.glb". Elsewhere "C:evil.glb" becomes
// "C_evil.glb". A name that sanitises to nothing, such as "..", gives "model".
std::string StagingStore::_safe_name(std::string_view file_name) {
    std::string name(file_name);
#ifdef _WIN32
    // A drive designator only counts at the very start of the whole name ("C:evil.glb").
    if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        name.erase(0, 2);
    }
#endif
    std::replace(name.begin(), name.end(), '\\', '/');
    while (!name.empty() && name.back() == '/') name.pop_back();
    const std::string safe = names::keep_safe_characters(names::last_component(name));
    return safe.empty() ? "model" : safe;
}

fs::path StagingStore::_unique(const fs::path& target) {
    if (!exists_entry(target)) return target;
    // As UTF-8, so that a legacy file's non-ASCII name survives on every platform.
    const std::u8string name = target.filename().u8string();
    const std::string_view name_view(reinterpret_cast<const char*>(name.data()), name.size());
    const std::string_view extension = files::extension_of(name_view);
    const std::string stem(files::stem_of(name_view));
    std::string suffix;
    if (!extension.empty()) {
        suffix = '.';
        suffix += extension;
    }
    // Example: if "a.glb" exists, "a-1.glb", "a-2.glb" and so on are tried in turn until one is
    // free. The loop has no upper bound.
    for (unsigned long long n = 1;; ++n) {
        const std::string candidate_name = stem + "-" + std::to_string(n) + suffix;
        fs::path candidate = target.parent_path() / std::u8string(candidate_name.begin(), candidate_name.end());
        if (!exists_entry(candidate)) return candidate;
    }
}

fs::path StagingStore::save(std::string_view file_name, std::string_view data) {
    return _create(file_name, [&](const fs::path& path) { files::write_new_file(path, data); });
}

fs::path StagingStore::adopt(std::string_view file_name, files::NewFile file) {
    // The file is synced before it is linked under its staged name.
    file.sync();
    return _create(file_name, [&](const fs::path& path) { file.link_as(path); });
}

fs::path StagingStore::_create(std::string_view file_name, const std::function<void(const fs::path&)>& create) {
    // The stamp is taken outside the lock. The lock covers directory creation, the uniqueness
    // check and the creation itself, so two callers with the same stamp and name get different
    // paths.
    const std::string wanted = time_format::utc_stamp(clock_()) + "_" + _safe_name(file_name);
    std::lock_guard lock(mutex_);
    fs::create_directories(directory_);
    fs::path path = _unique(directory_ / wanted);
    create(path);
    return path;
}

bool StagingStore::discard(const fs::path& staged_path) {
    // Only the parent is compared, so only direct children of the staging folder are accepted,
    // even when the folder is spelled another way.
    if (comparable(fs::absolute(staged_path).parent_path()) != comparable(directory_)) {
        throw std::invalid_argument("Staged model is outside the configured directory");
    }
    std::lock_guard lock(mutex_);
    // symlink_status lets a link be removed as itself rather than through its target.
    const fs::file_status status = fs::symlink_status(staged_path);
    if (!fs::exists(status)) return false;
    if (fs::is_directory(status)) {
        throw fs::filesystem_error("cannot discard a directory", staged_path,
                                   std::make_error_code(std::errc::is_a_directory));
    }
    return fs::remove(staged_path);
}

std::vector<fs::path> StagingStore::migrate_legacy() {
    std::lock_guard lock(mutex_);
    const auto staging = comparable(directory_);
    std::vector<fs::path> candidates;
    for (const fs::path& legacy : legacy_directories_) {
        // A legacy folder that resolves to the staging folder itself is skipped, as is one that is
        // missing or holds no regular file.
        if (comparable(legacy) != staging && fs::is_directory(legacy) && holds_regular_file(legacy)) {
            candidates.push_back(legacy);
        }
    }
    if (candidates.empty()) return {};
    // The staging folder is created only once something is known to be waiting to move.
    fs::create_directories(directory_);
    std::vector<fs::path> moved;
    for (const fs::path& legacy : candidates) {
        std::vector<fs::path> drained = _drain_legacy(legacy);
        moved.insert(moved.end(), drained.begin(), drained.end());
    }
    return moved;
}

std::vector<fs::path> StagingStore::_drain_legacy(const fs::path& legacy_directory) {
    std::vector<fs::path> moved;
    for (const fs::path& source : regular_files_sorted(legacy_directory)) {
        const fs::path target = _unique(directory_ / source.filename());
        try {
            // rename can fail across file systems, and the copy-then-remove path covers that case.
            moves_.rename(source, target);
        } catch (const fs::filesystem_error&) {
            try {
                moves_.copy(source, target);
                moves_.remove(source);
            } catch (const fs::filesystem_error&) {
                continue;  // stays where it is; a later start tries again
            }
        }
        moved.push_back(target);
    }
    if (!moved.empty()) {
        std::error_code ignored;
        // Removing a directory that still holds entries fails, and the error_code overload turns
        // that into a silent no-op.
        fs::remove(legacy_directory, ignored);  // only succeeds once the folder is empty
    }
    return moved;
}

}  // namespace zelvo::importing
