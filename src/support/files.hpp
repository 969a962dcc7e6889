// Whole-file reads, atomic whole-file writes through a sibling ".tmp" file, and new files that appear only
// when complete.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::files {

// The sibling temporary: the last extension replaced by ".tmp", or ".tmp" appended when there is none
// ("oauth-tokens.bin" -> "oauth-tokens.tmp", ".tokens" -> ".tokens.tmp").
std::filesystem::path tmp_sibling(const std::filesystem::path& target);

// The extension rule shared by every file-name helper: the last dot of the name starts an extension
// when it is neither the first nor the last character. Returns the extension without its dot, or "".
std::string_view extension_of(std::string_view file_name);
std::string_view stem_of(std::string_view file_name);

// Reads a whole file; nullopt when it is missing or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `content` to the tmp sibling, flushes it and renames it over `target`, creating the parent
// directory. `mode` is applied at creation (POSIX permissions; ignored on Windows). Throws
// std::filesystem::filesystem_error on failure and leaves the target untouched.
void write_file_atomic(const std::filesystem::path& target, std::string_view content, unsigned mode = 0644);

// Creates the file `target`, which the caller has made sure does not exist, holding `content`. The name
// appears only once the whole content is written, so a process killed half way leaves no truncated file
// under it: on Linux the bytes go to an unnamed file that is then linked in (nothing at all is left
// behind), elsewhere to a hidden ".<unique>.part" sibling that is then renamed. Throws
// std::filesystem::filesystem_error on failure and leaves nothing under `target`.
void write_new_file(const std::filesystem::path& target, std::string_view content);

}  // namespace zelvo::files
