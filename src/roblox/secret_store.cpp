/*
 * Keeps one secret string in one file: save seals it with the platform protector and writes it as
 * a private file; load reads it back and rejects oversized, unreadable or unsealable content;
 * clear removes both the file and the protector's record of it.
 */
#include "roblox/secret_store.hpp"

#include "platform/private_file.hpp"
#include "roblox/oauth_tokens.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

#include <system_error>

namespace zelvo {
namespace {

// The secret as stored: valid UTF-8, trimmed, not empty.
std::optional<std::string> secret_text(std::string_view bytes) {
    // Checked on the raw bytes before trimming, so invalid UTF-8 anywhere rejects the secret.
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    const std::string_view trimmed = text::strip(bytes);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path path, std::shared_ptr<platform::SecretProtector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {}

void SecretStore::save(std::string_view value) {
    platform::write_private_file(path_, protector_->protect(value, path_));
}

std::optional<std::string> SecretStore::load() {
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    // Checking the size before reading keeps an oversized file out of memory; a failed stat, such
    // as for a missing file, reads as absent.
    if (error || size > MAX_SECRET_FILE_BYTES) return std::nullopt;
    const auto bytes = files::read_file(path_);
    if (!bytes) return std::nullopt;
#ifndef _WIN32
    // Plain text is taken only when it parses as token JSON; anything else goes to the protector
    // as sealed bytes.
    if (auto plain = secret_text(*bytes); plain && OAuthTokens::from_json(*plain)) {
        try {
            save(*plain);
        } catch (const std::system_error&) {
            // Still readable next time; the sign-in itself is not lost.
        }
        return plain;
    }
#endif
    const auto unsealed = protector_->unprotect(*bytes, path_);
    return unsealed ? secret_text(*unsealed) : std::nullopt;
}

void SecretStore::clear() noexcept {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    protector_->forget(path_);
}

}  // namespace zelvo
