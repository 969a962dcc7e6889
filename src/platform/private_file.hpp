// Whole-file writes of secrets: readable by the owner alone, replaced in one step.
#pragma once

#include <filesystem>
#include <string_view>

namespace zelvo::platform {

// Writes `content` to the sibling ".tmp" of `target` and renames it over the target, creating the
// parent directories. On POSIX systems a leftover temporary is removed first and the new one is created
// exclusively with mode 0600 before anything is written; on Windows it is created or overwritten.
// Throws std::filesystem::filesystem_error; the target then keeps its earlier content.
void write_private_file(const std::filesystem::path& target, std::string_view content);

}  // namespace zelvo::platform
