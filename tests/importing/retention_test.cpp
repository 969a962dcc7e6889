/*
 * Exercises StagingStore, which keeps copies of imported models in one folder. _safe_name reduces
 * a name sent by a client to its last path component in a restricted character set. _unique finds
 * the first free path by adding -N before the last extension. save and adopt put a time-stamp
 * prefix in front of the result and then write a file or take one over. discard deletes only plain
 * files directly inside the folder, and migrate_legacy drains older folders into it through an
 * injectable FileMoves. Each test gets its own ScratchDir, and the clock and file operations are
 * injected so that names and failures repeat exactly.
 */
#include "importing/retention.hpp"

#include "core/config.hpp"
#include "importing/scratch_dir.hpp"
#include "support/files.hpp"
#include "support/new_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <thread>

#include <sys/resource.h>

namespace zelvo::importing {
namespace {
namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

// The names are sorted so that comparisons do not depend on the order of directory iteration.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// 2025-03-14 09:30:15.250 UTC
std::chrono::system_clock::time_point fixed_time() {
    // This is milliseconds since the epoch. The fraction of .250 s checks that the stamp save
    // writes keeps whole seconds only.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1741944615250));
}

TEST(StagingNames, SafeNameKeepsTheLastComponentInSafeCharacters) {
    struct Case {
        std::string_view name, expected;
    };
    // Both backslash and slash separate components, and a trailing separator is ignored. A run of
    // replaced characters becomes one '_', so "my model (1)" gives my_model_1_, while underscores
    // already present stay, as a__b shows. Leading and trailing '.' and '_' are trimmed, and a
    // name left empty becomes "model". The two C: rows differ because only Windows treats the
    // drive prefix as a path root.
    const Case cases[] = {
        {"robot.glb", "robot.glb"},
        {"my model (1).fbx", "my_model_1_.fbx"},
        {"..\\..\\evil.glb", "evil.glb"},
        {"../../evil.glb", "evil.glb"},
        {"a/robot.glb/", "robot.glb"},
        {"..", "model"},
        {"", "model"},
        {"._._", "model"},
        {"/", "model"},
        {"\xe3\x83\xad\xe3\x83\x9c\xe3\x83\x83\xe3\x83\x88.glb", "glb"},
        {"K\xc3\xb6rper.png", "K_rper.png"},
        {"a__b..c", "a__b..c"},
        {"_-robot-_", "-robot-"},
        {"dir/C:x.glb", "C_x.glb"},
#ifdef _WIN32
        {"C:evil.glb", "evil.glb"},
#else
        {"C:evil.glb", "C_evil.glb"},
#endif
    };
    for (const Case& c : cases) EXPECT_EQ(StagingStore::_safe_name(c.name), c.expected) << c.name;
}

TEST(StagingNames, UniqueCountsUpBeforeTheLastExtension) {
    ScratchDir dir;
    // A path that is still free comes back unchanged.
    EXPECT_EQ(StagingStore::_unique(dir / "robot.glb"), dir / "robot.glb");
    struct Case {
        std::string_view existing, first_free;
    };
    // Only the last extension is counted around, as scene.tar.gz shows. A leading dot (.env) and a
    // trailing dot are not treated as an extension, so -1 goes at the end.
    const Case cases[] = {
        {"robot.glb", "robot-1.glb"},
        {"scene.tar.gz", "scene.tar-1.gz"},
        {".env", ".env-1"},
        {"robot.glb.", "robot.glb.-1"},
        {"model", "model-1"},
        {"\xe3\x83\xad\xe3\x83\x9c.glb", "\xe3\x83\xad\xe3\x83\x9c-1.glb"},  // a legacy file keeps its own name
    };
    for (const Case& c : cases) {
        write_file(dir / c.existing, "x");
        EXPECT_EQ(StagingStore::_unique(dir / c.existing), dir / c.first_free) << c.existing;
    }
    write_file(dir / "robot-1.glb", "x");
    // With robot-1 also taken, the search moves on to -2, so it tries numbers in turn rather than
    // a single suffix.
    EXPECT_EQ(StagingStore::_unique(dir / "robot.glb"), dir / "robot-2.glb");
    // a dangling link is something: writing through it would land elsewhere
    fs::create_symlink(dir / "nowhere.glb", dir / "link.glb");
    // The link counts as taken even though its target does not exist.
    EXPECT_EQ(StagingStore::_unique(dir / "link.glb"), dir / "link-1.glb");
}

// The default store uses the app data folder and two retired folders. A store given an explicit
// directory but no legacy folder has none. A store given an explicit legacy folder uses only that
// one, whether or not its directory is given.
TEST(StagingStore, ChoosesItsLegacyFoldersFromTheDirectory) {
    const StagingStore by_default;
    EXPECT_EQ(by_default.directory(), app_data_dir() / "staging-models");
    EXPECT_EQ(by_default.legacy_directories(),
              (std::vector<fs::path>{app_data_dir() / "failed-uploads",
                                     platform::home_directory() / ".zelvo" / "roblox-bridge" / "failed-uploads"}));
    EXPECT_TRUE(StagingStore(fs::path("/elsewhere")).legacy_directories().empty());
    EXPECT_EQ(StagingStore(fs::path("/elsewhere"), fs::path("/old")).legacy_directories(),
              std::vector<fs::path>{"/old"});
    EXPECT_EQ(StagingStore(std::nullopt, fs::path("/old")).legacy_directories(), std::vector<fs::path>{"/old"});
    EXPECT_EQ(STAGING_DISPLAY_PATH, "Zelvo\\ZelvoRobloxBridge\\staging-models");
}

TEST(StagingStore, SavesUnderTheStampAndTheSafeName) {
    ScratchDir dir;
    // The staging folder and its parent do not exist yet, so save has to create both.
    StagingStore store(dir / "a" / "staging", std::nullopt, fixed_time);
    // Both names reduce to robot.glb under the same stamp, so the second save gets -1. Likewise ""
    // and "._." both become model, so the fourth save gets model-1.
    const fs::path first = store.save("models\\robot.glb", "first");
    const fs::path second = store.save("other/robot.glb", "second");
    const fs::path unnamed = store.save("", "third");
    const fs::path dots = store.save("._.", "fourth");
    EXPECT_EQ(first, dir / "a" / "staging" / "20250314-093015_robot.glb");
    EXPECT_EQ(second, dir / "a" / "staging" / "20250314-093015_robot-1.glb");
    EXPECT_EQ(unnamed, dir / "a" / "staging" / "20250314-093015_model");
    EXPECT_EQ(dots, dir / "a" / "staging" / "20250314-093015_model-1");
    EXPECT_EQ(files::read_file(first), "first");
    EXPECT_EQ(files::read_file(second), "second");
    // Exactly four entries means save leaves no extra working file in the folder.
    EXPECT_EQ(names_in(store.directory()).size(), 4u);
}

// Sixteen threads save the same name under a frozen clock, so every one of them collides. The test
// needs distinct paths and needs each file to hold its own thread's content.
TEST(StagingStore, ConcurrentSavesOfOneNameGetDistinctFiles) {
    ScratchDir dir;
    StagingStore store(dir.path(), std::nullopt, fixed_time);
    std::vector<fs::path> paths(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        threads.emplace_back([&, i] { paths[i] = store.save("robot.glb", std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<fs::path>(paths.begin(), paths.end()).size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(files::read_file(paths[i]), std::to_string(i));
}

// A file written elsewhere in the folder, as a received transfer's spool is, becomes a staged copy
// named as a save would name it, and only once it has reached the disk.
TEST(StagingStore, AdoptsAWrittenFileUnderTheNamesOfASave) {
    ScratchDir dir;
    StagingStore store(dir / "staging", std::nullopt, fixed_time);
    store.save("robot.glb", "saved");
    fs::create_directories(store.directory());
    // The spool file is created inside the store's own folder with the given FileCalls and holds
    // "spooled".
    const auto written = [&](const files::FileCalls& calls) {
        files::NewFile file = files::NewFile::create(store.directory(), calls);
        file.write_at(0, "spooled");
        return file;
    };
    // adopt names the file as save would: robot.glb already exists, so the result gets -1.
    const fs::path adopted = store.adopt("models\\robot.glb", written(files::FileCalls::system()));
    EXPECT_EQ(adopted, dir / "staging" / "20250314-093015_robot-1.glb");
    EXPECT_EQ(files::read_file(adopted), "spooled");

    // Only the third call is replaced, with one that fails with EIO. The name unsynced ties that
    // call to putting the data on disk.
    static const files::FileCalls unsynced{files::FileCalls::system().write_at, files::FileCalls::system().copy_range,
                                           [](int) {
                                               errno = EIO;
                                               return -1;
                                           }};
    EXPECT_THROW(store.adopt("robot.glb", written(unsynced)), fs::filesystem_error);
    // After the failed adopt the folder still holds only the two earlier copies, with no third
    // name and no leftover spool.
    EXPECT_EQ(names_in(store.directory()),
              (std::vector<std::string>{"20250314-093015_robot-1.glb", "20250314-093015_robot.glb"}));
}

TEST(StagingStore, SaveReportsAFolderThatCannotBeCreated) {
    ScratchDir dir;
    // A regular file sits where a parent folder is needed, so creating the staging folder must
    // fail.
    write_file(dir / "blocker", "not a folder");
    StagingStore store(dir / "blocker" / "staging");
    EXPECT_THROW(store.save("robot.glb", "x"), fs::filesystem_error);
}

// A save cut short (here by the file size limit, as a full disk or a killed process would) leaves no
// truncated copy behind: a user who finds a file in the folder must find the whole model.
TEST(StagingStore, ASaveCutShortLeavesNoPartialCopy) {
    ScratchDir dir;
    StagingStore store(dir / "staging", std::nullopt, fixed_time);
    store.save("robot.glb", "earlier");
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit is lowered, to 4096 bytes, and the hard limit is kept, so the original
    // value can be restored afterwards.
    const rlimit lowered{4096, limit.rlim_max};
    // SIGXFSZ is ignored before the limit is lowered. Otherwise the oversized write would kill the
    // test process instead of failing with an error.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);  // a failed write instead of a signal
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    bool refused = false;
    try {
        // 64 KiB is far over the 4096-byte limit, so the write has to fail partway through.
        store.save("robot.glb", std::string(64 * 1024, 'x'));
    } catch (const fs::filesystem_error&) {
        refused = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_TRUE(refused);
    // Only the earlier copy remains, with its content unchanged. The cut-short save left neither a
    // new name nor a damaged file.
    EXPECT_EQ(names_in(store.directory()), std::vector<std::string>{"20250314-093015_robot.glb"});
    EXPECT_EQ(files::read_file(dir / "staging" / "20250314-093015_robot.glb"), "earlier");
}

TEST(StagingStore, DiscardDeletesOnlyFilesDirectlyInTheFolder) {
    ScratchDir dir;
    StagingStore store(dir / "staging");
    const fs::path saved = store.save("robot.glb", "x");
    // discard returns true when it deleted the file and false when the file was already gone.
    EXPECT_TRUE(store.discard(saved));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_FALSE(store.discard(saved));

    write_file(dir / "staging" / "sub" / "inner.glb", "x");
    write_file(dir / "sibling" / "other.glb", "x");
    // A nested file, a sibling file, a path that climbs out through "..", and the folder itself
    // are all refused with invalid_argument before anything is deleted.
    for (const fs::path& outside : {dir / "staging" / "sub" / "inner.glb", dir / "sibling" / "other.glb",
                                    dir / "staging" / ".." / "sibling" / "other.glb", dir / "staging"}) {
        try {
            store.discard(outside);
            ADD_FAILURE() << outside << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Staged model is outside the configured directory");
        }
    }
    EXPECT_TRUE(fs::exists(dir / "staging" / "sub" / "inner.glb"));
    EXPECT_TRUE(fs::exists(dir / "sibling" / "other.glb"));
    // a subfolder is not a staged file, even though its parent is the folder
    EXPECT_THROW(store.discard(dir / "staging" / "sub"), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(dir / "staging" / "sub"));
}

TEST(StagingStore, DiscardResolvesTheFolderButNotTheFile) {
    ScratchDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    write_file(dir / "keep.glb", "outside");
    fs::create_symlink(dir / "keep.glb", dir / "real" / "link.glb");

    // The store is built on a symlink to the folder, yet a path through the real folder is
    // accepted, so the folder is compared after resolution.
    StagingStore store(dir / "alias");
    EXPECT_TRUE(store.discard(dir / "real" / "link.glb"));
    // Only the link is deleted: its target outside the folder keeps its content.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "real" / "link.glb")));
    EXPECT_EQ(files::read_file(dir / "keep.glb"), "outside");

    // A relative path to a saved file is also accepted.
    const fs::path relative = fs::relative(store.save("robot.glb", "x"));
    EXPECT_TRUE(store.discard(relative));
}

// These paths mirror the default layout of a data folder and a home folder inside the scratch
// folder.
class Migration : public ::testing::Test {
protected:
    ScratchDir dir;
    fs::path staging = dir / "data" / "staging-models";
    fs::path previous = dir / "data" / "failed-uploads";
    fs::path legacy = dir / "home" / ".zelvo" / "roblox-bridge" / "failed-uploads";
};

// This covers a legacy folder that is missing and one that holds only subfolders. Neither
// migration reports anything, the staging folder is not created, and the nested file is left where
// it is.
TEST_F(Migration, NothingToMoveCreatesNothing) {
    fs::create_directories(previous / "only-a-subfolder" / "deep");
    write_file(previous / "only-a-subfolder" / "deep" / "x.glb", "x");
    for (const auto& legacy_dir : {legacy, previous}) {
        StagingStore store(staging, legacy_dir);
        EXPECT_TRUE(store.migrate_legacy().empty());
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(previous / "only-a-subfolder" / "deep" / "x.glb"));
}

TEST_F(Migration, MovesFilesInNameOrderKeepingTheirNames) {
    write_file(staging / "b.glb", "already staged");
    write_file(previous / "b.glb", "legacy b");
    write_file(previous / "a.fbx", "legacy a");
    write_file(previous / "C.obj", "legacy C");
    fs::create_directories(previous / "subfolder");
    write_file(previous / "subfolder" / "kept.glb", "kept");

    StagingStore store(staging, previous);
    const std::vector<fs::path> moved = store.migrate_legacy();
    // Order is by byte value, so C.obj comes before a.fbx. b.glb collides with the file already
    // staged and becomes b-1.glb, while the staged file is left alone.
    EXPECT_EQ(moved, (std::vector<fs::path>{staging / "C.obj", staging / "a.fbx", staging / "b-1.glb"}));
    EXPECT_EQ(files::read_file(staging / "b-1.glb"), "legacy b");
    EXPECT_EQ(files::read_file(staging / "b.glb"), "already staged");
    // the subfolder stays, so the legacy folder is not empty and stays too
    EXPECT_EQ(names_in(previous), std::vector<std::string>{"subfolder"});
}

TEST(DefaultMigration, DrainsBothRetiredFoldersInOrderAndRemovesOnlyThem) {
    // The test program runs with a private home and data directory (isolated_home.cpp).
    const fs::path data = app_data_dir();
    const fs::path zelvo_home = platform::home_directory() / ".zelvo";
    // The private home is shared by every test in the program, so both trees are cleared first and
    // again at the end.
    fs::remove_all(data);
    fs::remove_all(zelvo_home);
    write_file(data / "failed-uploads" / "one.glb", "1");
    write_file(zelvo_home / "roblox-bridge" / "failed-uploads" / "one.glb", "2");
    write_file(zelvo_home / "roblox-bridge" / "failed-uploads" / "two.glb", "3");

    StagingStore store;
    const fs::path staging = store.directory();
    // The data folder's copy of one.glb moves first and keeps its name. The home folder's one.glb
    // then collides and becomes one-1.glb.
    EXPECT_EQ(store.migrate_legacy(),
              (std::vector<fs::path>{staging / "one.glb", staging / "one-1.glb", staging / "two.glb"}));
    EXPECT_EQ(files::read_file(staging / "one.glb"), "1");
    EXPECT_EQ(files::read_file(staging / "one-1.glb"), "2");
    // Each emptied retired folder is removed, but its parent roblox-bridge stays.
    EXPECT_FALSE(fs::exists(data / "failed-uploads"));
    EXPECT_FALSE(fs::exists(zelvo_home / "roblox-bridge" / "failed-uploads"));
    EXPECT_TRUE(fs::exists(zelvo_home / "roblox-bridge"));
    // A second run finds nothing. A store whose legacy folder is its own directory moves nothing.
    EXPECT_TRUE(store.migrate_legacy().empty());
    EXPECT_TRUE(StagingStore(staging, staging).migrate_legacy().empty());
    fs::remove_all(data);
    fs::remove_all(zelvo_home);
}

// Simulated failures of the three file operations a move uses.
struct Failures {
    // These sets are static so the captureless lambdas below can read them. They outlive a single
    // test and must be cleared afterwards.
    static inline std::set<std::string> rename, copy, remove;
    static void fail_if(const std::set<std::string>& names, const fs::path& path) {
        if (names.count(path.filename().string())) {
            // The error code is the one rename reports when source and target are on different
            // file systems.
            throw fs::filesystem_error("simulated", path, std::make_error_code(std::errc::cross_device_link));
        }
    }
    // Each operation fails when the source's file name is in its set, and otherwise calls the
    // matching system operation.
    static FileMoves moves() {
        return FileMoves{
            [](const fs::path& from, const fs::path& to) {
                fail_if(rename, from);
                FileMoves::system().rename(from, to);
            },
            [](const fs::path& from, const fs::path& to) {
                fail_if(copy, from);
                FileMoves::system().copy(from, to);
            },
            [](const fs::path& path) {
                fail_if(remove, path);
                FileMoves::system().remove(path);
            },
        };
    }
};

// copied.glb fails to rename but then copies and deletes. stuck.glb fails both rename and copy.
// undeletable.glb is copied but its source cannot be deleted.
TEST_F(Migration, FallsBackToCopyAndSkipsWhatCannotMove) {
    write_file(previous / "copied.glb", "copied");
    write_file(previous / "stuck.glb", "stuck");
    write_file(previous / "undeletable.glb", "undeletable");
    Failures::rename = {"copied.glb", "stuck.glb", "undeletable.glb"};
    Failures::copy = {"stuck.glb"};
    Failures::remove = {"undeletable.glb"};

    StagingStore store(staging, previous, std::chrono::system_clock::now, Failures::moves());
    EXPECT_EQ(store.migrate_legacy(), std::vector<fs::path>{staging / "copied.glb"});
    EXPECT_EQ(files::read_file(staging / "copied.glb"), "copied");
    EXPECT_FALSE(fs::exists(previous / "copied.glb"));
    EXPECT_EQ(files::read_file(previous / "stuck.glb"), "stuck");
    EXPECT_FALSE(fs::exists(staging / "stuck.glb"));
    // copied but not deleted: the copy stays, the source stays, and it is not reported as moved
    EXPECT_EQ(files::read_file(staging / "undeletable.glb"), "undeletable");
    EXPECT_EQ(files::read_file(previous / "undeletable.glb"), "undeletable");
    Failures::rename = Failures::copy = Failures::remove = {};

    // a later start moves it again under a new name
    EXPECT_EQ(store.migrate_legacy(), (std::vector<fs::path>{staging / "stuck.glb", staging / "undeletable-1.glb"}));
    EXPECT_FALSE(fs::exists(previous));
}

}  // namespace
}  // namespace zelvo::importing
