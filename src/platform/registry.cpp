/*
 * Reads text values from the Windows registry; on other systems the functions always return
 * nullopt. read_registry_text first asks for the value's type and byte size, then reads into a
 * buffer sized from that answer and converts the wide text to UTF-8. OpenKey closes the key on
 * every return path.
 */
#include "platform/registry.hpp"

#ifdef _WIN32
#include "platform/windows_text.hpp"

#include <windows.h>
#endif

namespace zelvo::platform {

#ifdef _WIN32

namespace {

struct OpenKey {
    HKEY handle = nullptr;
    ~OpenKey() {
        if (handle != nullptr) RegCloseKey(handle);
    }
};

}  // namespace

std::optional<std::string> read_registry_text(RegistryRoot root, std::string_view key_path, std::string_view value_name) {
    OpenKey key;
    // Any root other than classes_root means HKEY_CURRENT_USER.
    const HKEY base = root == RegistryRoot::classes_root ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
    if (RegOpenKeyExW(base, to_wide(key_path).c_str(), 0, KEY_QUERY_VALUE, &key.handle) != ERROR_SUCCESS)
        return std::nullopt;
    const std::wstring name = to_wide(value_name);
    DWORD type = 0;
    DWORD size = 0;
    // This query passes no buffer and only learns the type and byte size, so oversized values are
    // rejected before anything is allocated.
    if (RegQueryValueExW(key.handle, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size > MAX_REGISTRY_TEXT_BYTES)
        return std::nullopt;
    // One extra wide character leaves room for a terminator the stored value may lack: a 10-byte
    // value gives a 6-character buffer.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD capacity = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    // The value can change between the two queries. A type change is rejected, and growth past the
    // buffer makes the call fail, which also returns nullopt.
    if (RegQueryValueExW(key.handle, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &capacity) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    // capacity now holds the bytes actually written, so the string is shrunk to that length before
    // it is cut at the first NUL.
    text.resize(capacity / sizeof(wchar_t));
    if (const std::size_t end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    return to_utf8(text);
}

#else

std::optional<std::string> read_registry_text(RegistryRoot, std::string_view, std::string_view) { return std::nullopt; }

#endif

std::optional<std::string> read_user_registry_text(std::string_view key_path, std::string_view value_name) {
    return read_registry_text(RegistryRoot::current_user, key_path, value_name);
}

}  // namespace zelvo::platform
