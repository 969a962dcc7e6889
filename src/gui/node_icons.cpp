/*
 * Makes the node icons from an image file's bytes. Near-black pixels lose their alpha, the result
 * is scaled to NODE_ICON_SIZE square, and a grey half-transparent copy serves as the disconnected
 * icon. The loader tries candidate files in order and moves on past missing, unreadable or
 * undecodable ones.
 */
#include "gui/node_icons.hpp"

#include "support/files.hpp"
#include "support/image_codec.hpp"

#include <algorithm>

namespace zelvo::gui {

namespace fs = std::filesystem;

NodeIcons make_node_icons(std::string_view file_bytes) {
    const image::Image decoded = image::decode(file_bytes).to_rgba();
    std::string rgba = decoded.pixels();
    // at + 3 < size skips an incomplete trailing pixel.
    for (std::size_t at = 0; at + 3 < rgba.size(); at += 4) {
        const auto channel = [&](std::size_t i) { return static_cast<unsigned char>(rgba[at + i]); };
        // (10, 5, 3) has a largest channel of 10, below 12, so it turns transparent; (12, 0, 0)
        // stays. Colour channels are kept and only alpha changes.
        if (std::max({channel(0), channel(1), channel(2)}) < NEAR_BLACK_LIMIT) rgba[at + 3] = 0;
    }
    const image::Image masked = image::Image::from_pixels(decoded.width(), decoded.height(), 4, rgba);
    NodeIcons icons;
    // Masking runs before resizing, so the transparency is scaled together with the colours.
    icons.connected = {NODE_ICON_SIZE, NODE_ICON_SIZE, masked.resized(NODE_ICON_SIZE, NODE_ICON_SIZE).pixels()};
    icons.disconnected = icons.connected;
    std::string& grey = icons.disconnected.pixels;
    for (std::size_t at = 0; at + 3 < grey.size(); at += 4) {
        const auto channel = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(grey[at + i]); };
        // The fixed-point weights sum to 65536 and the added 32768 rounds, so white (255, 255,
        // 255) gives (255 × 65536 + 32768) >> 16 = 255.
        const auto luma = static_cast<char>((channel(0) * 19595 + channel(1) * 38470 + channel(2) * 7471 + 32768) >> 16);
        grey[at] = grey[at + 1] = grey[at + 2] = luma;
        // Alpha is halved: 255 becomes 127 and a masked 0 stays 0.
        grey[at + 3] = static_cast<char>(channel(3) / 2);
    }
    return icons;
}

std::optional<NodeIcons> load_node_icons(const std::vector<fs::path>& candidates) {
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        // The error_code overload reports failure instead of throwing, so a bad path is skipped.
        if (!fs::is_regular_file(candidate, error)) continue;
        const auto bytes = files::read_file(candidate);
        if (!bytes) continue;
        try {
            return make_node_icons(*bytes);
        } catch (const image::ImageError&) {
        }
    }
    return std::nullopt;
}

std::vector<fs::path> resource_candidates(const fs::path& resource_dir, std::string_view name) {
    // The zelvo_roblox_bridge subfolder comes first, so a file there shadows one with the same
    // name at the top.
    return {resource_dir / "zelvo_roblox_bridge" / fs::u8path(name), resource_dir / fs::u8path(name)};
}

std::vector<fs::path> node_icon_candidates(const fs::path& resource_dir) {
    std::vector<fs::path> candidates = resource_candidates(resource_dir, "zelvo-roblox-logo.png");
    for (fs::path& icon : resource_candidates(resource_dir, "app.ico")) candidates.push_back(std::move(icon));
    return candidates;
}

}  // namespace zelvo::gui
