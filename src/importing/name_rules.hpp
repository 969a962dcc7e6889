// File-name rules shared by the staging folder and the model source.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::importing::names {

// The text after the last "/" (the whole text when there is none).
std::string_view last_component(std::string_view path);

// Every run of characters outside A-Z, a-z, 0-9, ".", "_" and "-" becomes one "_", then "." and "_" are
// stripped from both ends. The result is ASCII and may be empty.
std::string keep_safe_characters(std::string_view name);

}  // namespace zelvo::importing::names
