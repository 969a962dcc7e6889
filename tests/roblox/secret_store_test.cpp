/*
 * Tests SecretStore, which keeps one secret in a file sealed by a protector. Here that is the fake
 * TaggingProtector, which can be told to refuse and records every path it forgets. Saving goes
 * through a .tmp sibling, sets owner-only permissions and leaves the old file intact on failure.
 * Loading trims white space and gives nothing for a file that is missing, sealed for another file,
 * oversized, undecodable or blank. Outside Windows, a plain token file is read and resealed in
 * place when the protector allows it.
 */
#include "importing/scratch_dir.hpp"
#include "roblox/fake_protector.hpp"
#include "roblox/secret_store.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

namespace zelvo {
namespace {

namespace fs = std::filesystem;

using testing::TaggingProtector;

class SecretStoreTest : public ::testing::Test {
protected:
    fs::path path() const { return dir_ / "nested" / "oauth-tokens.bin"; }
    SecretStore store() { return SecretStore(path(), protector_); }

    static void write(const fs::path& file, std::string_view bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    static std::string read(const fs::path& file) { return files::read_file(file).value_or(""); }

    testing_support::ScratchDir dir_;
    std::shared_ptr<TaggingProtector> protector_ = std::make_shared<TaggingProtector>();
};

constexpr std::string_view TOKEN_JSON = R"({"access_token": "at", "refresh_token": "rt", "creator_authorized": true})";

TEST_F(SecretStoreTest, SavesProtectedThroughTheTmpSiblingAndLoadsBack) {
    SecretStore s = store();
    s.save("  caf\u00e9 secret\n");
    // The fake seals by writing a tag naming the file, then the input bytes in reverse order, so
    // the two bytes of é appear swapped. load trims the surrounding spaces and newline.
    EXPECT_EQ(read(path()), "SEALED[oauth-tokens.bin]\nterces \xa9\xc3" "fac  ");
    EXPECT_FALSE(fs::exists(path().parent_path() / "oauth-tokens.tmp"));
    // Only owner read and write remain set.
    EXPECT_EQ((fs::status(path()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(s.load(), "caf\u00e9 secret");
}

TEST_F(SecretStoreTest, AFailedSaveLeavesTheFileAsItWas) {
    SecretStore s = store();
    s.save("first");
    protector_->refuse = true;
    // With the protector refusing, save throws std::system_error and the earlier file stays
    // loadable.
    EXPECT_THROW(s.save("second"), std::system_error);
    protector_->refuse = false;
    EXPECT_EQ(s.load(), "first");
}

TEST_F(SecretStoreTest, AbsentForAnythingButAReadableSecret) {
    EXPECT_EQ(store().load(), std::nullopt);  // no file
    const std::pair<const char*, std::string> cases[] = {
        {"not sealed for this file", "SEALED[other.bin]terces"},
        {"garbage", "\x01\x02garbage"},
        {"white space only", "SEALED[oauth-tokens.bin] \t\n\u3000"},
        {"invalid UTF-8", "SEALED[oauth-tokens.bin]\xff\xfe"},
        {"empty", ""},
        {"a plain JSON that is no token", R"({"refresh_token": "rt"})"},
    };
    for (const auto& [what, bytes] : cases) {
        write(path(), bytes);
        EXPECT_EQ(store().load(), std::nullopt) << what;
    }
    // The tag plus MAX_SECRET_FILE_BYTES payload bytes puts the file past the limit.
    write(path(), "SEALED[oauth-tokens.bin]" + std::string(SecretStore::MAX_SECRET_FILE_BYTES, 'x'));
    EXPECT_EQ(store().load(), std::nullopt) << "oversized";
    protector_->refuse = true;
    write(path(), "SEALED[oauth-tokens.bin]terces");
    EXPECT_EQ(store().load(), std::nullopt) << "the platform store is unreachable";
}

#ifndef _WIN32
TEST_F(SecretStoreTest, PlainTokenFileFromAnEarlierInstallationIsReadAndProtected) {
    // White space around the JSON is trimmed on load, and the file is rewritten sealed so no token
    // text remains in plain form.
    write(path(), "\n" + std::string(TOKEN_JSON) + "  \n");
    EXPECT_EQ(store().load(), TOKEN_JSON);
    const std::string now = read(path());
    EXPECT_TRUE(now.starts_with("SEALED[oauth-tokens.bin]")) << now;
    EXPECT_EQ(now.find("access_token"), std::string::npos);
    EXPECT_EQ(store().load(), TOKEN_JSON);
}

TEST_F(SecretStoreTest, PlainTokenFileStaysReadableWhenItCannotBeProtected) {
    write(path(), TOKEN_JSON);
    protector_->refuse = true;
    EXPECT_EQ(store().load(), TOKEN_JSON);
    // A refused reseal still returns the plain token and leaves the file untouched.
    EXPECT_EQ(read(path()), TOKEN_JSON);
}
#endif

TEST_F(SecretStoreTest, ClearDeletesTheFileAndThePlatformKeyAndNeverFails) {
    SecretStore s = store();
    s.clear();
    s.save("x");
    s.clear();
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(s.load(), std::nullopt);
    // clear asks the protector to forget the key even when no file exists, so two clears record
    // the path twice.
    EXPECT_EQ(protector_->forgotten, (std::vector<fs::path>{path(), path()}));
}

}  // namespace
}  // namespace zelvo
