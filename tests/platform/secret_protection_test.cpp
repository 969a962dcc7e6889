/*
 * Tests seal and unseal of text under a key of SEAL_KEY_BYTES, write_private_file's replacement
 * through a temporary sibling with owner-only permissions, and the registry reader outside
 * Windows. The seal tests use one repeated-byte key and a second, different one only to tell keys
 * apart. PrivateFileTest aims at a file inside a sub folder that does not exist yet, so the first
 * write must create it.
 */
#include "platform/private_file.hpp"
#include "platform/registry.hpp"
#include "platform/secret_protection.hpp"

#include "importing/scratch_dir.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;

// A missing file reads as empty text, so comparisons fail instead of throwing.
std::string read(const fs::path& file) { return files::read_file(file).value_or(""); }

const std::string KEY(SEAL_KEY_BYTES, 'k');

TEST(Seal, RoundTripsUnderItsKeyOnly) {
    for (const std::string& plain : {std::string(), std::string("{\"access_token\": \"a\"}"), std::string(100000, '\0')}) {
        const std::string sealed = seal(plain, KEY);
        // The overhead is a fixed 32 bytes whatever the input: 0 bytes seal to 32, and 100000 to
        // 100032.
        EXPECT_EQ(sealed.size(), plain.size() + 32);
        EXPECT_TRUE(sealed.starts_with("ZSB1"));
        EXPECT_EQ(unseal(sealed, KEY), plain);
        EXPECT_EQ(unseal(sealed, std::string(SEAL_KEY_BYTES, 'j')), std::nullopt);
        EXPECT_NE(seal(plain, KEY), sealed) << "a fresh nonce every time";
    }
    // seal throws on a key of the wrong length, while unseal simply refuses one (below).
    EXPECT_THROW(seal("x", "short"), std::invalid_argument);
}

// Flipping the low bit of any single byte, the header included, cutting to any shorter length, or
// appending a byte must each make unseal return nullopt.
TEST(Seal, AnyChangeOrCutIsRefused) {
    const std::string sealed = seal("secret payload", KEY);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::string flipped = sealed;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
        EXPECT_EQ(unseal(flipped, KEY), std::nullopt) << "byte " << i;
    }
    for (std::size_t length = 0; length < sealed.size(); ++length)
        EXPECT_EQ(unseal(sealed.substr(0, length), KEY), std::nullopt) << "length " << length;
    EXPECT_EQ(unseal(sealed + "x", KEY), std::nullopt);
    EXPECT_EQ(unseal(sealed, "short"), std::nullopt);
}

class PrivateFileTest : public ::testing::Test {
protected:
    fs::path target() const { return dir_ / "sub" / "oauth-tokens.bin"; }
    fs::path tmp() const { return dir_ / "sub" / "oauth-tokens.tmp"; }
    testing_support::ScratchDir dir_;
};

// The first write creates the folder and a 0600 file. The second write gives a new inode, so the
// target was replaced by renaming a new file over it, and the tmp name is gone afterwards.
TEST_F(PrivateFileTest, ReplacesTheTargetThroughAnOwnerOnlyTmpSibling) {
    write_private_file(target(), "first");
    struct stat before {};
    ASSERT_EQ(::stat(target().c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    write_private_file(target(), "second");
    struct stat after {};
    ASSERT_EQ(::stat(target().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed over, not rewritten in place";
    EXPECT_EQ(read(target()), "second");
    EXPECT_FALSE(fs::exists(tmp()));
}

// A symlink left at the tmp name points to a world-writable file. write_private_file must remove
// the link rather than write through it, so that file keeps "keep" and the target ends up owner
// read/write only.
TEST_F(PrivateFileTest, ALeftoverTmpIsRemovedFirstAndNeverWrittenThrough) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    fs::create_directories(tmp().parent_path());
    fs::create_symlink(victim, tmp());
    fs::permissions(victim, fs::perms::all);
    write_private_file(target(), "secret");
    EXPECT_EQ(read(victim), "keep");
    EXPECT_EQ(read(target()), "secret");
    EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PrivateFileTest, AFailedWriteLeavesTheTargetAsItWas) {
    write_private_file(target(), "first");
    // A non-empty folder at the tmp name can be neither removed nor renamed over, so the write
    // must fail before the target is touched.
    fs::create_directory(tmp());  // cannot be removed as a file, nor replaced
    std::ofstream(tmp() / "inside") << "x";
    EXPECT_THROW(write_private_file(target(), "second"), fs::filesystem_error);
    EXPECT_EQ(read(target()), "first");
    const fs::path blocked = dir_ / "file-not-dir";
    std::ofstream(blocked) << "x";
    // A regular file where a parent folder should be also makes the write throw.
    EXPECT_THROW(write_private_file(blocked / "oauth-tokens.bin", "x"), fs::filesystem_error);
}

TEST(Registry, EveryValueIsMissingOutsideWindows) {
    EXPECT_EQ(read_user_registry_text("Software\\Roblox\\RobloxStudio", "users"), std::nullopt);
}

}  // namespace
}  // namespace zelvo::platform
