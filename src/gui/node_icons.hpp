// The Zelvo Studio node's icons, made from the product logo: near-black made transparent, 32x32 Lanczos,
// and a grey, half-transparent variant for the disconnected state. Also where resource files are found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::gui {

inline constexpr int NODE_ICON_SIZE = 32;
// A pixel whose largest colour channel is below this becomes transparent.
inline constexpr int NEAR_BLACK_LIMIT = 12;

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::string pixels;  // 8-bit RGBA, rows top to bottom
};

struct NodeIcons {
    RgbaImage connected;
    RgbaImage disconnected;
};

// Both icons from an image file's bytes. Throws image::ImageError when they cannot be decoded.
NodeIcons make_node_icons(std::string_view file_bytes);

// The icons from the first candidate file that exists and can be processed; nullopt when none can.
std::optional<NodeIcons> load_node_icons(const std::vector<std::filesystem::path>& candidates);

// Where a resource file may be, in order: the resource directory's zelvo_roblox_bridge folder, then its
// top.
std::vector<std::filesystem::path> resource_candidates(const std::filesystem::path& resource_dir, std::string_view name);

// The candidates for the node icons: the logo, then the application icon.
std::vector<std::filesystem::path> node_icon_candidates(const std::filesystem::path& resource_dir);

}  // namespace zelvo::gui
