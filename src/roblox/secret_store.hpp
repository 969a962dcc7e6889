// One string secret kept in one file, protected so that only the same user account can read it back.
#pragma once

#include "platform/secret_protection.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

class SecretStore {
public:
    // A larger file is no secret of ours and reads as absent.
    static constexpr std::uintmax_t MAX_SECRET_FILE_BYTES = 1024 * 1024;

    explicit SecretStore(std::filesystem::path path,
                         std::shared_ptr<platform::SecretProtector> protector = platform::user_secret_protector());

    // Protects the UTF-8 bytes and writes them through the ".tmp" sibling. Throws std::system_error
    // (std::filesystem::filesystem_error for the file itself) and then leaves the file as it was.
    void save(std::string_view value);

    // The trimmed secret; absent when the file is missing, unreadable, cannot be unprotected, is not
    // UTF-8 or holds only white space. Outside Windows, a plain token JSON left by an earlier
    // installation is returned and at once saved again in the protected form.
    std::optional<std::string> load();

    // Deletes the file and whatever the platform keeps for it; never fails.
    void clear() noexcept;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    std::shared_ptr<platform::SecretProtector> protector_;
};

// The same store: on Windows it is DPAPI-backed.
using WindowsSecretStore = SecretStore;

}  // namespace zelvo
