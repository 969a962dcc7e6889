// Installs the bridge's Roblox Studio plugin into Roblox Studio's plugins folder as a .rbxmx model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::studio {

// The plugin source, relative to the bridge's resource root.
inline constexpr std::string_view PLUGIN_SOURCE_REL = "studio-plugin/ZelvoBridgePlugin.server.lua";
inline constexpr std::string_view INSTALLED_FILENAME = "Zelvo3DRobloxBridge.rbxmx";

// The model text: one enabled Script holding `source` with &, < and > escaped, lines ended by "\n".
// `source` has its line breaks as "\n" already.
std::string _rbxmx(std::string_view source);

// Reads the plugin source under `source_root`, wraps it and writes it over INSTALLED_FILENAME in
// `plugins_dir` (created with its parents), with the platform's native line breaks and no temporary
// file. The source's UTF-8 bytes pass through unchanged but for its line breaks. Returns the written
// path, or none when the source is not a regular file. File-system failures are thrown as
// std::system_error.
std::optional<std::filesystem::path> install_studio_plugin_into(const std::filesystem::path& source_root,
                                                                const std::filesystem::path& plugins_dir);

// install_studio_plugin_into Roblox Studio's plugins folder; none where there is no such folder.
std::optional<std::filesystem::path> install_studio_plugin(const std::filesystem::path& source_root);

}  // namespace zelvo::studio
