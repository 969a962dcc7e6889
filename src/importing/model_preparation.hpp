// Turns model bytes into a ModelFile: ZIP unpacking (model member and images), format detection, and
// the safe upload name and display name. Pure: no file system, no network.
#pragma once

#include "core/models.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::importing {

// Upload content types, in the order of SUPPORTED_FORMATS.
inline constexpr std::array<std::string_view, 4> SUPPORTED_FORMATS = {"fbx", "glb", "gltf", "obj"};
inline constexpr std::array<std::string_view, 4> CONTENT_TYPES = {"model/fbx", "model/gltf-binary",
                                                                  "model/gltf+json", "model/obj"};
// Image files kept from a ZIP archive beside its model.
inline constexpr std::array<std::string_view, 6> IMAGE_FORMATS = {"bmp", "jpg", "png", "tga", "jpeg", "webp"};

std::string_view content_type_of(ModelFormat format);

// An end-of-central-directory record near the end, whatever the name or the first bytes say.
bool is_zip_archive(std::string_view data);

// The model prepared for upload. `preferred_format` decides when the name (or the chosen ZIP member's
// name) reveals no supported format; it may be any text, such as a DCC transfer's "zip". Throws
// BridgeError for an unsupported format and for every ZIP failure.
ModelFile prepare_model(std::string_view file_name, FileContent data, std::string_view preferred_format,
                        std::int64_t max_bytes);

struct ZipModel {
    std::string name;  // the last component of the chosen member's path
    std::string content;
    Attachments attachments;
};

// The model member of a ZIP archive (a member in the preferred format first, then the shallowest, then
// by lower-cased path) and every image in it. Never holds more than `max_bytes` of members in memory,
// whatever the archive declares.
ZipModel _read_zip(std::string_view archive, std::string_view preferred_format, std::int64_t max_bytes);

// The name's stem in [A-Za-z0-9._-] (at most 80 characters) plus "." and the format.
std::string _safe_filename(std::string_view name, ModelFormat format);

// The name's stem with control characters as spaces, trimmed, at most 100 characters; "model" if empty.
std::string _display_name(std::string_view name);

// The downloaded file's name: the Content-Disposition file name when there is one, else the last
// component of the percent-decoded request path, else "model".
std::string _response_filename(std::optional<std::string_view> content_disposition, std::string_view requested_path);

}  // namespace zelvo::importing
