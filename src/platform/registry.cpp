#include "platform/registry.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zelvo::platform {

#ifdef _WIN32

namespace {

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
    return utf8;
}

struct OpenKey {
    HKEY handle = nullptr;
    ~OpenKey() {
        if (handle != nullptr) RegCloseKey(handle);
    }
};

}  // namespace

std::optional<std::string> read_user_registry_text(std::string_view key_path, std::string_view value_name) {
    OpenKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(key_path).c_str(), 0, KEY_QUERY_VALUE, &key.handle) != ERROR_SUCCESS)
        return std::nullopt;
    const std::wstring name = to_wide(value_name);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key.handle, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size > MAX_REGISTRY_TEXT_BYTES)
        return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD capacity = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key.handle, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &capacity) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    text.resize(capacity / sizeof(wchar_t));
    if (const std::size_t end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    return to_utf8(text);
}

#else

std::optional<std::string> read_user_registry_text(std::string_view, std::string_view) {
    return std::nullopt;
}

#endif

}  // namespace zelvo::platform
