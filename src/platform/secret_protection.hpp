// Sealing of small secrets so that only the same user account can read them back: DPAPI on Windows;
// elsewhere AES-256-GCM under a per-file random key kept by the Keychain (macOS) or the Secret Service
// (Linux).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform {

class SecretProtector {
public:
    virtual ~SecretProtector() = default;

    // The sealed form of `plain`, to be stored in `file`. Throws std::system_error when the platform
    // refuses or its secret store is not reachable.
    virtual std::string protect(std::string_view plain, const std::filesystem::path& file) = 0;

    // The plain bytes of what `protect` gave for `file`; nullopt when they cannot be recovered (another
    // user, another file's key, tampered or truncated data, no secret store).
    virtual std::optional<std::string> unprotect(std::string_view sealed, const std::filesystem::path& file) = 0;

    // Removes whatever the platform keeps for `file`. Never fails.
    virtual void forget(const std::filesystem::path& file) noexcept = 0;
};

// The protector of this system for the current user.
std::shared_ptr<SecretProtector> user_secret_protector();

#ifndef _WIN32
inline constexpr std::size_t SEAL_KEY_BYTES = 32;

// AES-256-GCM with a random nonce: "ZSB1", 12-byte nonce, ciphertext, 16-byte tag.
std::string seal(std::string_view plain, std::string_view key);
// nullopt for anything but an intact sealed text under this key.
std::optional<std::string> unseal(std::string_view sealed, std::string_view key);
#endif

}  // namespace zelvo::platform
