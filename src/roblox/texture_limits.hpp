// Roblox's size limits for uploaded models and textures with their user-facing messages, and the one
// repair the bridge attempts: a JPEG texture too large in pixels is scaled to fit 4096 x 4096.
#pragma once

#include "core/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

inline constexpr std::uint64_t ROBLOX_MAX_REQUEST_BYTES = 52'428'800;  // 50 MiB per upload request
inline constexpr std::uint64_t UPLOAD_ENVELOPE_MARGIN_BYTES = 262'144;  // multipart envelope and request JSON
inline constexpr std::uint64_t MAX_UPLOAD_CONTENT_BYTES = ROBLOX_MAX_REQUEST_BYTES - UPLOAD_ENVELOPE_MARGIN_BYTES;
inline constexpr std::uint64_t MAX_TEXTURE_UPLOAD_CONTENT_BYTES = 20'000'000;
inline constexpr std::uint32_t DOCUMENTED_MAX_TEXTURE_DIMENSION = 8000;
inline constexpr std::uint32_t ROBLOX_TEXTURE_FALLBACK_MAX_DIMENSION = 4096;

// `what` names the item in messages: Model "{display name}" or Texture "{name}", quotes included.

// Throws BridgeError (413) when a model of `size` bytes would not fit one upload request.
void _ensure_within_upload_limit(std::uint64_t size, std::string_view what);

// Throws BridgeError (413) when an image of `size` bytes is over Roblox's per-texture limit.
void ensure_texture_upload_limit(std::uint64_t size, std::string_view what);

struct TextureSize {
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const TextureSize&) const = default;
};

// The stored size read from the image header, whatever the content type says; nullopt for bytes that
// are no readable image.
std::optional<TextureSize> texture_dimensions(const ImageFile& image);

// The warning for an image with a side of 8000 pixels or more.
std::optional<std::string> texture_dimension_warning(const ImageFile& image, std::string_view what);

struct PreparedTexture {
    ImageFile image;
    std::optional<std::string> notice;  // recorded in the event log; not an error
};

// Scales an over-large JPEG down to fit 4096 x 4096 (quality 95), keeping its name and content type;
// any other texture, or a JPEG that fails to decode, comes back unchanged with the warning as notice.
// Taken by value: a caller done with the texture moves it in, and one left unchanged is not copied.
PreparedTexture prepare_texture_for_upload(ImageFile image, std::string_view what);

}  // namespace zelvo
