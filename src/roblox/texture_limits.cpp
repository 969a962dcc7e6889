/*
 * Enforces Roblox's upload size limits with user-facing 413 errors, and reads texture headers to
 * warn about or repair images that are too large in pixels. prepare_texture_for_upload asks
 * texture_dimension_warning whether anything needs doing. Only for JPEG content does it then
 * decode the image, scale the longer side to ROBLOX_TEXTURE_FALLBACK_MAX_DIMENSION and re-encode
 * it. Every other case returns the image unchanged with the warning.
 */
#include "roblox/texture_limits.hpp"

#include "core/errors.hpp"
#include "support/image_codec.hpp"
#include "support/numbers.hpp"
#include "support/text.hpp"

#include <algorithm>

namespace zelvo {
namespace {

constexpr int REPAIR_JPEG_QUALITY = 95;

// Size in units of `unit` to one decimal: model messages divide by 1048576 and texture messages by
// 1000000, matching the MB figure each message uses.
std::string one_decimal(std::uint64_t size, double unit) {
    return numbers::format_fixed(static_cast<double>(size) / unit, 1);
}

// The shorter side scaled like the longer one, rounded half up, at least one pixel.
std::uint32_t scaled_side(std::uint64_t side, std::uint64_t longest) {
    const std::uint64_t target = ROBLOX_TEXTURE_FALLBACK_MAX_DIMENSION;
    // Adding longest before dividing by 2*longest rounds half up. For 8192x6000 the width becomes
    // 4096 and the height (2*6000*4096 + 8192)/16384 = 3000; for 10000x1 the short side gives 0
    // and is raised to 1.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (2 * side * target + longest) / (2 * longest)));
}

}  // namespace

void _ensure_within_upload_limit(std::uint64_t size, std::string_view what) {
    if (size <= MAX_UPLOAD_CONTENT_BYTES) return;
    // The message shows the whole request limit in MiB, while the check uses
    // MAX_UPLOAD_CONTENT_BYTES, which leaves room for the multipart envelope.
    throw BridgeError(std::string(what) + " is " + one_decimal(size, 1048576.0) + " MB, over Roblox's " +
                          numbers::format_fixed(static_cast<double>(ROBLOX_MAX_REQUEST_BYTES) / 1048576.0, 0) +
                          " MiB per-upload limit. Reduce the model complexity or texture resolution and try again.",
                      413);
}

void ensure_texture_upload_limit(std::uint64_t size, std::string_view what) {
    if (size <= MAX_TEXTURE_UPLOAD_CONTENT_BYTES) return;
    throw BridgeError(std::string(what) + " is " + one_decimal(size, 1000000.0) +
                          " MB, over Roblox's 20 MB per-texture upload limit. Reduce the texture resolution or "
                          "compression quality and try again.",
                      413);
}

std::optional<TextureSize> texture_dimensions(const ImageFile& image) {
    const auto info = image::identify(image.content);
    if (!info) return std::nullopt;
    return TextureSize{info->width, info->height};
}

std::optional<std::string> texture_dimension_warning(const ImageFile& image, std::string_view what) {
    const auto size = texture_dimensions(image);
    // Warns when either side reaches 8000; an image whose header cannot be read gets no warning.
    if (!size || (size->width < DOCUMENTED_MAX_TEXTURE_DIMENSION && size->height < DOCUMENTED_MAX_TEXTURE_DIMENSION))
        return std::nullopt;
    return std::string(what) + " is " + std::to_string(size->width) + "x" + std::to_string(size->height) +
           ". Roblox documents image dimensions below 8000x8000; upload will continue, but Roblox may reject or "
           "reset the request.";
}

PreparedTexture prepare_texture_for_upload(ImageFile image, std::string_view what) {
    auto warning = texture_dimension_warning(image, what);
    if (!warning) return {std::move(image), std::nullopt};
    // Compared in lower case, so both "image/jpg" and "image/jpeg" qualify in any letter case.
    const std::string content_type = text::to_lower(image.content_type);
    if (content_type != "image/jpg" && content_type != "image/jpeg") return {std::move(image), std::move(warning)};
    try {
        // Converted to RGB before the JPEG encode.
        const image::Image decoded = image::decode(image.content).to_rgb();
        const auto width = static_cast<std::uint64_t>(decoded.width());
        const auto height = static_cast<std::uint64_t>(decoded.height());
        const std::uint64_t longest = std::max(width, height);
        const std::uint32_t new_width = scaled_side(width, longest), new_height = scaled_side(height, longest);
        std::string bytes = decoded.resized(static_cast<int>(new_width), static_cast<int>(new_height)).to_jpeg(REPAIR_JPEG_QUALITY);
        std::string notice = "Texture compression applied: " + std::string(what) + " " + std::to_string(width) + "x" +
                             std::to_string(height) + ", " + one_decimal(image.content.size(), 1000000.0) + " MB -> " +
                             std::to_string(new_width) + "x" + std::to_string(new_height) + ", " +
                             one_decimal(bytes.size(), 1000000.0) + " MB. The source package is unchanged.";
        // The name and content type are kept as given; only the bytes are new.
        return {ImageFile{std::move(image.name), std::move(image.content_type), std::move(bytes)}, std::move(notice)};
    } catch (const image::ImageError&) {
        // A decode or encode failure falls back to the original bytes with the plain warning, so
        // the upload still goes ahead.
        return {std::move(image), std::move(warning)};
    }
}

}  // namespace zelvo
