// The window's palette, fonts and fixed texts, shared by every part of the window.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zelvo::gui {

// COLORS: the palette every part of the window uses, as #RRGGBB.
namespace colors {
// Each colour is a #RRGGBB string view, so it can be passed on as text; each *_panel value is a
// dark fill paired with the bright colour of the same name.
inline constexpr std::string_view background = "#383838";
inline constexpr std::string_view panel = "#2A2A2A";
// node_colors draws a disconnected node with this fill, a track outline, muted label and icon, and
// warning status text.
inline constexpr std::string_view field = "#333333";
inline constexpr std::string_view accent = "#F9CF00";
inline constexpr std::string_view accent_hover = "#DDB800";
// node_colors draws a connected node entirely in this colour over success_panel.
inline constexpr std::string_view success = "#10B981";
inline constexpr std::string_view success_panel = "#153A31";
inline constexpr std::string_view warning = "#F59E0B";
inline constexpr std::string_view warning_panel = "#3A2F16";
inline constexpr std::string_view error = "#F43F5E";
inline constexpr std::string_view error_panel = "#40232A";
inline constexpr std::string_view text = "#E0E0E0";
inline constexpr std::string_view muted = "#888888";
inline constexpr std::string_view track = "#4A4A4A";
inline constexpr std::string_view white = "#FFFFFF";
}  // namespace colors

// Defaulted == lets ActivityDisplay compare whole values. bold defaults to false, so a two-field
// initialiser gives a regular font.
struct FontSpec {
    std::string_view family;
    int points;
    bool bold = false;
    bool operator==(const FontSpec&) const = default;
};

inline constexpr std::string_view UI_FONT_FAMILY = "Segoe UI";
inline constexpr std::string_view LOG_FONT_FAMILY = "Consolas";
// activity_display uses the 9-point regular font for ordinary activities and the 12-point bold
// font for retained-model failures.
inline constexpr FontSpec DEFAULT_ACTIVITY_FONT{UI_FONT_FAMILY, 9};
inline constexpr FontSpec BOLD_FAILURE_ACTIVITY_FONT{UI_FONT_FAMILY, 12, true};

// The title is this prefix followed directly by the version, with no space between them.
inline constexpr std::string_view WINDOW_TITLE_PREFIX = "Zelvo3D Roblox Bridge V";
// These are the initial position and size; each minimum is below the matching initial size.
inline constexpr int WINDOW_X = 50;
inline constexpr int WINDOW_Y = 50;
inline constexpr int WINDOW_WIDTH = 760;
inline constexpr int WINDOW_HEIGHT = 800;
inline constexpr int WINDOW_MIN_WIDTH = 640;
inline constexpr int WINDOW_MIN_HEIGHT = 700;

// The labels are in node order, matching the index order of ConnectionFlow's two arrays.
inline constexpr std::array<std::string_view, 3> CONNECTION_STAGE_LABELS = {"Zelvo Studio", "Bridge", "Roblox Studio"};
inline constexpr std::string_view ZELVO_STUDIO_URL = "https://studio.zelvo3d.com/workspace/generate";
inline constexpr std::string_view TUTORIAL_URL = "https://www.zelvo3d.com/blog/zelvo-dcc-bridge-for-roblox";
inline constexpr std::string_view ZELVO_STUDIO_LINK_LABEL = "Zelvo Studio";
inline constexpr std::string_view TUTORIAL_LINK_LABEL = "tutorial";
inline constexpr std::string_view ROBLOX_STUDIO_DIALOG_TITLE = "Roblox Studio";

// "Zelvo3D Roblox Bridge V1.0.0" for version "1.0.0".
std::string window_title(std::string_view version);

}  // namespace zelvo::gui
