// The protected token file against a real Secret Service (gnome-keyring in a private D-Bus session, see
// with_secret_service.sh) and without any.
#include "platform/secret_protection.hpp"
#include "roblox/secret_store.hpp"

#include "importing/scratch_dir.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

namespace zelvo {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) { return files::read_file(file).value_or(""); }

constexpr std::string_view TOKEN_JSON =
    R"({"access_token": "at-secret", "refresh_token": "rt-secret", "expires_at": 1.0, "creator_authorized": true})";

class SecretService : public ::testing::Test {
protected:
    std::shared_ptr<platform::SecretProtector> protector_ = platform::user_secret_protector();
    testing_support::ScratchDir dir_;
};

// The key is tied to the file path: another path cannot unseal, and a flipped bit is refused.
// forget drops the key, and a second forget does not throw.
TEST_F(SecretService, SealsUnderAKeyKeptForThisFile) {
    const fs::path file = dir_ / "oauth-tokens.bin";
    const std::string sealed = protector_->protect(TOKEN_JSON, file);
    EXPECT_EQ(sealed.find("at-secret"), std::string::npos);
    EXPECT_EQ(protector_->unprotect(sealed, file), TOKEN_JSON);
    EXPECT_EQ(protector_->unprotect(sealed, dir_ / "other.bin"), std::nullopt);

    // The key stays with the file: an earlier sealed text remains readable after the next save.
    const std::string again = protector_->protect("next", file);
    EXPECT_EQ(protector_->unprotect(sealed, file), TOKEN_JSON);
    EXPECT_EQ(protector_->unprotect(again, file), "next");

    std::string tampered = sealed;
    tampered[tampered.size() / 2] ^= 0x20;
    EXPECT_EQ(protector_->unprotect(tampered, file), std::nullopt);

    protector_->forget(file);
    EXPECT_EQ(protector_->unprotect(sealed, file), std::nullopt);
    protector_->forget(file);  // nothing left to forget
}

// The file on disk holds no token text, and a new store on the same path loads it back. clear
// deletes both the file and its key, so the old bytes written back load as nothing.
TEST_F(SecretService, TokenFileRoundTripAndSignOut) {
    SecretStore store(dir_ / "data" / "oauth-tokens.bin");
    store.save(TOKEN_JSON);
    const std::string on_disk = read(store.path());
    EXPECT_EQ(on_disk.find("secret"), std::string::npos);
    EXPECT_EQ(store.load(), TOKEN_JSON);
    EXPECT_EQ(SecretStore(dir_ / "data" / "oauth-tokens.bin").load(), TOKEN_JSON);

    store.clear();
    EXPECT_FALSE(fs::exists(store.path()));
    // The key went with the file: its old content cannot be unsealed any more.
    std::ofstream(store.path(), std::ios::binary) << on_disk;
    EXPECT_EQ(store.load(), std::nullopt);
}

// A plain token file still loads, and that first load rewrites it sealed; the second load reads
// the sealed form.
TEST_F(SecretService, APlainTokenFileFromAnEarlierInstallationIsProtectedOnFirstRead) {
    const fs::path file = dir_ / "oauth-tokens.bin";
    std::ofstream(file, std::ios::binary) << TOKEN_JSON;
    EXPECT_EQ(SecretStore(file).load(), TOKEN_JSON);
    EXPECT_EQ(read(file).find("at-secret"), std::string::npos);
    EXPECT_EQ(SecretStore(file).load(), TOKEN_JSON);
}

class NoSecretService : public SecretService {};

// With no service, protect and save throw std::system_error, and save leaves no file behind.
// unprotect and load return nullopt, and forget and clear do not throw.
TEST_F(NoSecretService, SavingFailsAndLoadingFindsNothing) {
    const fs::path file = dir_ / "oauth-tokens.bin";
    EXPECT_THROW(protector_->protect("x", file), std::system_error);
    EXPECT_EQ(protector_->unprotect(platform::seal("x", std::string(platform::SEAL_KEY_BYTES, 'k')), file), std::nullopt);
    protector_->forget(file);

    SecretStore store(file);
    EXPECT_THROW(store.save(TOKEN_JSON), std::system_error);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(store.load(), std::nullopt);
    store.clear();
}

}  // namespace
}  // namespace zelvo
