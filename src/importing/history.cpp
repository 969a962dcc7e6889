/*
 * Keeps the upload history as a JSON array in memory and rewrites the whole file after every
 * change. The constructor loads once, taking the legacy file only when the target is missing;
 * later reads come from memory. Every mutator takes the mutex, changes the array and calls save
 * while still holding it, so saves happen in the order of the changes. Records are matched by a
 * string "id" member.
 */
#include "importing/history.hpp"

#include "platform/paths.hpp"
#include "support/files.hpp"

#include <algorithm>
#include <iterator>

namespace zelvo::importing {
namespace fs = std::filesystem;

namespace {

// A missing, unreadable or malformed file, or one whose value is not an array, is an empty history.
Json load_records(const fs::path& source) {
    // A read that returns nothing means no file, which gives an empty history rather than an
    // error.
    try {
        const std::optional<std::string> text = files::read_file(source);
        if (!text) return Json::array();
        Json value = json_text::parse(*text);
        if (value.is_array()) return value;
    } catch (const std::exception&) {  // a parse error, or a read error such as a folder in its place
    }
    return Json::array();
}

bool has_id(const Json& record, std::string_view record_id) {
    if (!record.is_object()) return false;  // entries that are no records are kept but never match
    const auto it = record.find("id");
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == record_id;
}

}  // namespace

const fs::path& default_history_file() {
    static const fs::path file = platform::home_directory() / ".zelvo" / "roblox-bridge" / "upload-history.json";
    return file;
}

const fs::path& legacy_history_file() {
    static const fs::path file = platform::home_directory() / ".harnic" / "roblox-bridge" / "upload-history.json";
    return file;
}

// The legacy fallback applies only when the path equals the default file exactly; any other path
// loads only itself.
UploadHistory::UploadHistory(fs::path path)
    : UploadHistory(path, path == default_history_file() ? std::optional(legacy_history_file()) : std::nullopt) {}

UploadHistory::UploadHistory(fs::path path, std::optional<fs::path> legacy_source) : path_(std::move(path)) {
    std::error_code ec;
    // An exists check that fails through ec counts as false, so an error on the legacy path means
    // path_ is loaded instead.
    const bool use_legacy = legacy_source && !fs::exists(path_, ec) && fs::exists(*legacy_source, ec);
    records_ = load_records(use_legacy ? *legacy_source : path_);
}

std::vector<Json> UploadHistory::all() const {
    std::lock_guard lock(mutex_);
    // The copy is reversed because the array keeps the file's oldest-first order while callers get
    // newest first.
    return std::vector<Json>(records_.rbegin(), records_.rend());
}

void UploadHistory::upsert(std::string_view record_id, const Json& values) {
    std::lock_guard lock(mutex_);
    auto record = std::find_if(records_.begin(), records_.end(), [&](const Json& r) { return has_id(r, record_id); });
    if (record == records_.end()) {
        records_.push_back(Json{{"id", std::string(record_id)}});
        record = std::prev(records_.end());
    }
    // Members of values overwrite existing ones of the same name, including "id" if values carries
    // one.
    for (auto it = values.begin(); it != values.end(); ++it) (*record)[it.key()] = it.value();
    save();
}

void UploadHistory::remove(std::string_view record_id) {
    std::lock_guard lock(mutex_);
    Json kept = Json::array();
    for (Json& record : records_) {
        // Kept records are moved out, and records_ is then replaced whole, so no moved-from entry
        // remains.
        if (!has_id(record, record_id)) kept.push_back(std::move(record));
    }
    records_ = std::move(kept);
    save();
}

void UploadHistory::clear() {
    std::lock_guard lock(mutex_);
    records_ = Json::array();
    save();
}

void UploadHistory::save() const {
    files::write_file_atomic(path_, json_text::to_pretty(records_));
}

}  // namespace zelvo::importing
