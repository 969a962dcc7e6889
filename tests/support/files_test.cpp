/*
 * Checks the file helpers: splitting a name into extension, stem and temporary sibling, atomic and
 * create-only writes, read_file's empty result for missing paths and directories, memory-mapped
 * content shared through FileContent copies, and the timestamp formats. Each filesystem test works
 * in a directory under the system temporary path named with the process id, removed before and
 * after, so parallel runs and leftovers from a failed run do not collide.
 */
#include "support/files.hpp"
#include "support/mapped_file.hpp"
#include "support/time_format.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <vector>

namespace zelvo {
namespace {
namespace fs = std::filesystem;

TEST(Files, ExtensionStemAndTmpSibling) {
    struct Case {
        std::string_view name, extension, stem, tmp;
    };
    // The rows pin the edge cases: a trailing dot gives no extension, a lone leading dot is not a
    // separator (.env), and only the last dot counts, so scene.tar.gz keeps scene.tar as its stem;
    // in every row the sibling is the stem plus .tmp.
    const Case cases[] = {
        {"robot.glb.", "", "robot.glb.", "robot.glb..tmp"}, {"..glb", "glb", ".", "..tmp"},
        {".env", "", ".env", ".env.tmp"},                  {"scene.tar.gz", "gz", "scene.tar", "scene.tar.tmp"},
        {"oauth-tokens.bin", "bin", "oauth-tokens", "oauth-tokens.tmp"}, {"tokens", "", "tokens", "tokens.tmp"},
        {"a.b.json", "json", "a.b", "a.b.tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::extension_of(c.name), c.extension) << c.name;
        EXPECT_EQ(files::stem_of(c.name), c.stem) << c.name;
        EXPECT_EQ(files::tmp_sibling(fs::path("/d") / c.name), fs::path("/d") / c.tmp) << c.name;
    }
}

TEST(Files, AtomicWriteReplacesWholeFileWithItsMode) {
    const fs::path dir = fs::temp_directory_path() / ("zelvo-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path target = dir / "sub" / "secret.bin";
    files::write_file_atomic(target, "first", 0600);
    // The replacement begins with a NUL and is seven bytes long, so the read checks that the
    // length is kept rather than cut at the first zero byte.
    files::write_file_atomic(target, std::string("\0second", 7), 0600);
    EXPECT_EQ(files::read_file(target), std::string("\0second", 7));
    // The temporary sibling is the stem plus .tmp, and it must be gone once the write completes.
    EXPECT_FALSE(fs::exists(dir / "sub" / "secret.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Only the permission bits are compared; the file-type bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(files::read_file(dir / "missing"));
    EXPECT_FALSE(files::read_file(dir / "sub"));  // a directory is not a file
    // A target whose parent is a file cannot be written, and nothing is left behind.
    EXPECT_THROW(files::write_file_atomic(target / "x.json", "{}"), fs::filesystem_error);
    fs::remove_all(dir);
}

TEST(Files, NewFileAppearsWholeAndNeverReplacesAnother) {
    const fs::path dir = fs::temp_directory_path() / ("zelvo-new-file-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path target = dir / "sub" / "model.glb";
    const std::string content("glTF\0\x01", 6);
    files::write_new_file(target, content);
    EXPECT_EQ(files::read_file(target), content);
    // An existing target makes write_new_file throw and leaves the earlier content as it was.
    EXPECT_THROW(files::write_new_file(target, "other"), fs::filesystem_error);
    EXPECT_EQ(files::read_file(target), content);
    std::vector<fs::path> entries(fs::directory_iterator(dir / "sub"), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{target}) << "no temporary is left beside it";
    fs::remove_all(dir);
}

TEST(Files, MappedFileReadsTheBytesWhereTheyLie) {
    const fs::path dir = fs::temp_directory_path() / ("zelvo-mapped-file-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string content("glTF\0\x01 and more", 16);
    files::write_new_file(dir / "model.glb", content);
    files::write_new_file(dir / "empty.glb", "");

    const FileContent mapped(MappedFile::open(dir / "model.glb"));
    EXPECT_EQ(mapped, content);
    ASSERT_NE(mapped.file(), nullptr);
    EXPECT_EQ(mapped.file()->path(), dir / "model.glb");
    // A copy shares the map, which outlives the file's name.
    const FileContent copy = mapped;
    // Removing the name does not end the mapping, so the copy still reads every byte.
    fs::remove(dir / "model.glb");
    EXPECT_EQ(copy.view(), content);

    // An empty file maps to an empty view instead of failing.
    EXPECT_TRUE(MappedFile::open(dir / "empty.glb")->view().empty());
    EXPECT_THROW(MappedFile::open(dir / "missing.glb"), fs::filesystem_error);
    EXPECT_THROW(MappedFile::open(dir), fs::filesystem_error);
    EXPECT_EQ(FileContent(std::string("held")).file(), nullptr);
    fs::remove_all(dir);
}

TEST(TimeFormat, StoredTimestampsDropZeroMicroseconds) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{year{2025} / 3 / 14} + hours{9} + minutes{30} + seconds{15};
    EXPECT_EQ(time_format::iso_utc(base), "2025-03-14T09:30:15+00:00");
    EXPECT_EQ(time_format::iso_utc(base + microseconds{5}), "2025-03-14T09:30:15.000005+00:00");
    // 999 nanoseconds is under one microsecond, so it truncates to zero and the fraction is
    // dropped.
    EXPECT_EQ(time_format::iso_utc(base + nanoseconds{999}), "2025-03-14T09:30:15+00:00");
    EXPECT_EQ(time_format::utc_stamp(base), "20250314-093015");
    // Local time depends on the machine's zone, so only the eight-character HH:MM:SS length is
    // checked.
    EXPECT_EQ(time_format::local_hms(base).size(), 8u);
}

}  // namespace
}  // namespace zelvo
