// UTF-8 and the UTF-16 of the Windows API, both ways (Windows builds only).
#pragma once

#ifdef _WIN32
#include <string>
#include <string_view>

namespace zelvo::platform {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

}  // namespace zelvo::platform
#endif
