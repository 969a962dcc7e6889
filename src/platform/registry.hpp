// Reads of the Windows registry; on other systems every value is missing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform {

// Longer text values are treated as missing.
inline constexpr std::size_t MAX_REGISTRY_TEXT_BYTES = 1024 * 1024;

enum class RegistryRoot { current_user, classes_root };

// A text value (REG_SZ or REG_EXPAND_SZ, unexpanded, up to its first NUL) of a key, as UTF-8; the empty
// value name is the key's default value. nullopt when the key or value is missing, is not text, is too
// long or cannot be read.
std::optional<std::string> read_registry_text(RegistryRoot root, std::string_view key_path, std::string_view value_name);

// The same under HKEY_CURRENT_USER.
std::optional<std::string> read_user_registry_text(std::string_view key_path, std::string_view value_name);

}  // namespace zelvo::platform
