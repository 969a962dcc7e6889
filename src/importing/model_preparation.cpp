#include "importing/model_preparation.hpp"

#include "core/errors.hpp"
#include "importing/name_rules.hpp"
#include "support/files.hpp"
#include "support/http_request.hpp"
#include "support/text.hpp"

#include <zip.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace zelvo::importing {
namespace {

constexpr std::size_t MAX_SAFE_STEM = 80;
constexpr std::size_t MAX_DISPLAY_NAME = 100;
constexpr std::size_t READ_PIECE = 64 * 1024;

// The end-of-central-directory record: its signature and its fixed size; a comment of up to 64 KiB
// may follow it.
constexpr std::string_view EOCD_SIGNATURE = "PK\x05\x06";
constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t EOCD_SEARCH_SPAN = 65536 + EOCD_SIZE - 1;

// The last path component of a name, with backslashes read as slashes.
std::string last_component_of_name(std::string_view name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    return std::string(names::last_component(path));
}

// The lower-cased extension of a (valid UTF-8) component; "" when there is none.
std::string extension_lower(std::string_view component) { return text::to_lower(files::extension_of(component)); }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

[[noreturn]] void unreadable(std::string_view reason) {
    throw BridgeError("ZIP archive could not be read: " + std::string(reason));
}

[[noreturn]] void archived_model_too_large() {
    throw BridgeError("Archived model exceeds the configured size limit.", 413);
}

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipMember = std::unique_ptr<zip_file_t, ZipCloser>;

ZipArchive open_archive(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        unreadable(reason);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        unreadable(reason);
    }
    zip_error_fini(&error);
    return ZipArchive(archive);
}

struct Entry {
    zip_uint64_t index;
    std::string path;       // as stored, UTF-8 (CP437 names converted)
    zip_uint64_t declared;  // uncompressed size from the central directory
    std::string extension;  // of the last component, lower case
};

std::vector<Entry> list_entries(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::vector<Entry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        // Names are UTF-8 only when the entry says so; otherwise they are CP437, whatever they look like.
        if (zip_stat_index(archive, index, ZIP_FL_ENC_STRICT, &stat) != 0) unreadable(zip_strerror(archive));
        const std::string path = stat.valid & ZIP_STAT_NAME ? stat.name : "";
        if (!text::is_valid_utf8(path)) unreadable("an entry name marked as UTF-8 is not UTF-8");
        if (!path.empty() && path.back() == '/') continue;  // a directory
        const zip_uint64_t declared = stat.valid & ZIP_STAT_SIZE ? stat.size : 0;
        entries.push_back(Entry{index, path, declared, extension_lower(names::last_component(path))});
    }
    return entries;
}

// Path components as a path library counts them: empty and "." components do not count, a leading
// slash does.
std::size_t component_count(std::string_view path) {
    std::size_t count = path.starts_with('/') ? 1 : 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") ++count;
        start = slash + 1;
    }
    return count;
}

// Reads a member, failing as soon as more than `limit` bytes came out (`on_excess` says how); a member
// whose size differs from the declared one is damaged.
template <typename OnExcess>
std::string read_member(zip_t* archive, const Entry& entry, zip_uint64_t limit, OnExcess on_excess) {
    const ZipMember file(zip_fopen_index(archive, entry.index, 0));
    if (!file) unreadable(zip_strerror(archive));
    std::string content;
    while (true) {
        // Never more than one byte past the limit, whatever the member inflates to.
        const std::size_t offset = content.size();
        const auto piece = static_cast<std::size_t>(std::min<zip_uint64_t>(READ_PIECE, limit + 1 - offset));
        content.resize(offset + piece);
        const zip_int64_t n = zip_fread(file.get(), content.data() + offset, piece);
        if (n < 0) unreadable(zip_file_strerror(file.get()));
        content.resize(offset + static_cast<std::size_t>(n));
        if (content.size() > limit) on_excess();
        if (n == 0) break;  // the end: libzip has checked the checksum
    }
    if (content.size() != entry.declared) unreadable("a member's size differs from its declared size");
    return content;
}

zip_uint64_t limit_of(std::int64_t max_bytes) { return max_bytes < 0 ? 0 : static_cast<zip_uint64_t>(max_bytes); }

}  // namespace

std::string_view content_type_of(ModelFormat format) { return CONTENT_TYPES[static_cast<std::size_t>(format)]; }

bool is_zip_archive(std::string_view data) {
    // A record that ends the data exactly and declares no comment, or else the last signature within
    // reach of the end that still has a whole record after it.
    if (data.size() >= EOCD_SIZE) {
        const std::string_view tail = data.substr(data.size() - EOCD_SIZE);
        if (tail.starts_with(EOCD_SIGNATURE) && tail.ends_with(std::string_view("\0\0", 2))) return true;
    }
    const std::size_t from = data.size() > EOCD_SEARCH_SPAN ? data.size() - EOCD_SEARCH_SPAN : 0;
    const std::size_t at = data.substr(from).rfind(EOCD_SIGNATURE);
    return at != std::string_view::npos && data.size() - (from + at) >= EOCD_SIZE;
}

ZipModel _read_zip(std::string_view archive_bytes, std::string_view preferred_format, std::int64_t max_bytes) {
    const ZipArchive archive = open_archive(archive_bytes);
    const std::vector<Entry> entries = list_entries(archive.get());
    const zip_uint64_t limit = limit_of(max_bytes);

    // Candidates ordered by: not in the preferred format, depth, lower-cased path; ties keep archive order.
    using Key = std::tuple<bool, std::size_t, std::string>;
    std::vector<std::pair<Key, const Entry*>> candidates;
    for (const Entry& entry : entries) {
        if (!one_of(SUPPORTED_FORMATS, entry.extension)) continue;
        candidates.emplace_back(Key{entry.extension != preferred_format, component_count(entry.path),
                                    text::to_lower(entry.path)},
                                &entry);
    }
    if (candidates.empty()) throw BridgeError("ZIP archive contains no supported model file.");
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const Entry& chosen = *candidates.front().second;
    if (chosen.declared > limit) archived_model_too_large();
    ZipModel model{std::string(names::last_component(chosen.path)),
                   read_member(archive.get(), chosen, limit, archived_model_too_large), {}};

    std::vector<const Entry*> images;
    zip_uint64_t total = model.content.size();
    for (const Entry& entry : entries) {
        if (!one_of(IMAGE_FORMATS, entry.extension)) continue;
        images.push_back(&entry);
        total = entry.declared > std::numeric_limits<zip_uint64_t>::max() - total
                    ? std::numeric_limits<zip_uint64_t>::max()
                    : total + entry.declared;
    }
    if (total > limit) throw BridgeError("ZIP model and textures exceed the configured size limit.", 413);

    std::map<std::string, std::size_t> position;  // a repeated path keeps its first place and last bytes
    for (const Entry* image : images) {
        // An image that inflates past its declared size is damaged; reading stops right there.
        std::string content = read_member(archive.get(), *image, image->declared,
                                          [] { unreadable("a member's size differs from its declared size"); });
        const auto [it, inserted] = position.emplace(image->path, model.attachments.size());
        if (inserted) {
            model.attachments.emplace_back(image->path, std::move(content));
        } else {
            model.attachments[it->second].second = std::move(content);
        }
    }
    return model;
}

ModelFile prepare_model(std::string_view file_name, FileContent data, std::string_view preferred_format,
                        std::int64_t max_bytes) {
    const std::string source_name = text::decode_utf8_lossy(file_name);
    std::string detection_name = source_name;
    Attachments attachments;
    if (is_zip_archive(data)) {
        ZipModel member = _read_zip(data, preferred_format, max_bytes);
        data = std::move(member.content);
        detection_name = std::move(member.name);
        attachments = std::move(member.attachments);
    }
    const std::string extension = extension_lower(last_component_of_name(detection_name));
    const std::string_view format_text = one_of(SUPPORTED_FORMATS, extension) ? std::string_view(extension) : preferred_format;
    const std::optional<ModelFormat> format = parse_model_format(format_text);
    if (!format) throw BridgeError("Unsupported model format: " + std::string(format_text));
    return ModelFile{_safe_filename(source_name, *format), *format, std::string(content_type_of(*format)),
                     std::move(data), std::move(attachments), _display_name(source_name)};
}

std::string _safe_filename(std::string_view name, ModelFormat format) {
    std::string safe = names::keep_safe_characters(files::stem_of(last_component_of_name(name)));
    if (safe.empty()) safe = "model";
    return safe.substr(0, MAX_SAFE_STEM) + "." + std::string(to_string(format));
}

std::string _display_name(std::string_view name) {
    const std::string component = last_component_of_name(text::decode_utf8_lossy(name));
    std::string spaced;
    bool in_controls = false;
    for (char c : files::stem_of(component)) {
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        if (!control) {
            spaced.push_back(c);
        } else if (!in_controls) {
            spaced.push_back(' ');
        }
        in_controls = control;
    }
    const std::string display = text::truncate_code_points(text::strip(spaced), MAX_DISPLAY_NAME);
    return display.empty() ? "model" : display;
}

std::string _response_filename(std::optional<std::string_view> content_disposition, std::string_view requested_path) {
    // Header values arrive as bytes: UTF-8 when they are valid UTF-8, else Latin-1.
    std::string header;
    if (content_disposition) {
        if (text::is_valid_utf8(*content_disposition)) {
            header = *content_disposition;
        } else {
            for (char c : *content_disposition) text::append_utf8(header, static_cast<unsigned char>(c));
        }
    }
    const std::string lower = text::ascii_lower(header);
    // The first "filename", optional "*", "=", then optionally "UTF-8''" or a quote, and one or more
    // characters up to the next quote or semicolon.
    for (std::size_t at = lower.find("filename"); at != std::string::npos; at = lower.find("filename", at + 1)) {
        std::size_t pos = at + 8;
        if (pos < lower.size() && lower[pos] == '*') ++pos;
        if (pos >= lower.size() || lower[pos] != '=') continue;
        ++pos;
        const auto capture_from = [&](std::size_t start) {
            const std::size_t end = std::min(header.find_first_of("\";", start), header.size());
            return header.substr(start, end - start);
        };
        std::string captured;
        if (lower.compare(pos, 7, "utf-8''") == 0) captured = capture_from(pos + 7);
        if (captured.empty() && pos < header.size() && header[pos] == '"') captured = capture_from(pos + 1);
        if (captured.empty()) captured = capture_from(pos);
        if (!captured.empty()) return std::string(text::strip(http::percent_decode(captured)));
    }
    const std::string name = last_component_of_name(http::percent_decode(requested_path));
    return name.empty() ? "model" : name;
}

}  // namespace zelvo::importing
