/*
 * Tests TransferSpool, which takes indexed chunks in any arrival order into a staging folder under
 * a byte limit and hands back one file holding them in index order. Every spool here writes and
 * copies through DISK_CALLS, so Disk's static state decides how much room writes have, whether
 * copies fail, and how many copies were made. Each case ends by checking with traces_in that
 * neither a folder entry nor an open descriptor on a spool file is left behind, whether the file
 * was taken or the spool gave up.
 */
#include "dcc/transfer_spool.hpp"

#include "dcc/spool_folder.hpp"
#include "importing/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::dcc {
namespace {

namespace fs = std::filesystem;

// The disk as the spool's file calls see it: a room that writes use up (then ENOSPC), copies counted and
// failing on demand.
struct Disk {
    // Bytes that writes may still use; the maximum means no limit. With room 3, writing "ab"
    // leaves 1, "cd" is cut to one byte and leaves 0, and "ef" then fails with ENOSPC.
    static inline std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
    static inline bool copies_fail = false;
    static inline int copies = 0;

    static std::int64_t write_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
        if (room == 0) {
            errno = ENOSPC;
            return -1;
        }
        // A write larger than the room is shortened to the room rather than refused, so the disk
        // can fill part way through a chunk.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
        room -= n;
        return files::FileCalls::system().write_at(fd, data, n, offset);
    }
    static std::int64_t copy_range(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset, std::size_t size) {
        // Counted before the failure check, so failing copies are counted too.
        ++copies;
        if (copies_fail) {
            errno = EIO;
            return -1;
        }
        return files::FileCalls::system().copy_range(from, from_offset, to, to_offset, size);
    }
};
// Syncs go straight to the system calls; only writes and copies pass through Disk.
const files::FileCalls DISK_CALLS{Disk::write_at, Disk::copy_range, files::FileCalls::system().sync};

class TransferSpoolTest : public ::testing::Test {
protected:
    // Disk's members are static and outlive each test, so they are reset here; the failure test
    // also calls this once per case.
    void SetUp() override {
        Disk::room = std::numeric_limits<std::uint64_t>::max();
        Disk::copies_fail = false;
        Disk::copies = 0;
    }

    // The staging folder is not created here, which lets a case put a plain file at that path
    // first.
    TransferSpool spool(std::int64_t byte_limit) const { return TransferSpool(folder(), byte_limit, DISK_CALLS); }
    fs::path folder() const { return scratch_ / "staging"; }

    testing_support::ScratchDir scratch_;
};

TEST_F(TransferSpoolTest, ChunksLandInIndexOrderAndAreCopiedOnlyWhenOutOfPlace) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::int64_t, std::string>> arrivals;
        std::string file;
        bool copied;
    };
    const Case cases[] = {
        {"in order", {{0, "ab"}, {1, "cd"}, {2, "e"}}, "abcde", false},
        {"reversed", {{2, "e"}, {1, "cd"}, {0, "ab"}}, "abcde", true},
        {"interleaved", {{1, "cd"}, {0, "ab"}, {3, "fg"}, {2, "e"}}, "abcdefg", true},
        {"sent again, same length, in place", {{0, "ab"}, {0, "xy"}, {1, "c"}}, "xyc", false},
        {"sent again, shorter, leaves a gap", {{0, "abc"}, {0, "xy"}, {1, "c"}}, "xyc", true},
        {"last sent again, shorter", {{0, "ab"}, {1, "cdx"}, {1, "cd"}}, "abcd", true},
        {"sent again, longer, appended", {{0, "a"}, {1, "b"}, {0, "AA"}}, "AAb", true},
        {"empty chunks", {{0, ""}, {1, ""}}, "", false},
        {"an empty chunk between", {{0, "a"}, {1, ""}, {2, "b"}}, "ab", false},
        {"an empty chunk first to arrive", {{1, ""}, {0, "a"}, {2, "b"}}, "ab", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // SetUp runs once for the whole table, so the copy count is cleared per case to count this
        // case's copies alone.
        Disk::copies = 0;
        TransferSpool spool = this->spool(100);
        std::int64_t total = 0;
        for (const auto& [index, bytes] : c.arrivals) {
            spool.put(index, bytes);
            // The count handed to take_ordered is one past the highest index seen: arrivals of
            // index 0, 0 and 1 give 2.
            total = std::max(total, index + 1);
        }
        // take_ordered needs an rvalue and consumes the spool; contents_of links the file into the
        // folder, reads it and removes the link.
        EXPECT_EQ(testing_support::contents_of(std::move(spool).take_ordered(total), folder()), c.file);
        // Chunks appended in index order, rewritten in place at the same length, or empty need no
        // copy_range; a gap or a chunk out of place does.
        EXPECT_EQ(Disk::copies > 0, c.copied);
        EXPECT_EQ(testing_support::traces_in(folder()), 0u);
    }
}

TEST_F(TransferSpoolTest, ChunksSentAgainKeepTheSpoolWithinTwiceTheByteLimit) {
    // Chunk 1 keeps coming back a little longer than before, so it never fits where it lay: without
    // reclaiming, the spool would grow by each one.
    TransferSpool spool = this->spool(100);
    spool.put(0, std::string(40, 'a'));
    std::string last;
    std::uint64_t largest = 0;
    for (int round = 0; round < 60; ++round) {
        // Lengths run from 41 to 59 and wrap back to 41 at round 19, with a new letter each round,
        // so the final version of chunk 1 is told apart from the earlier ones.
        last = std::string(41 + round % 19, static_cast<char>('b' + round % 20));
        spool.put(1, last);
        largest = std::max(largest, spool.extent());
    }
    spool.put(2, "z");
    // 200 is twice the byte limit of 100; without reclaiming, 60 rewrites of 41 to 59 bytes would
    // pass it many times over.
    EXPECT_LE(largest, 200u);
    // Reclaiming space moves bytes with copy_range.
    EXPECT_GT(Disk::copies, 0);
    EXPECT_EQ(testing_support::contents_of(std::move(spool).take_ordered(3), folder()), std::string(40, 'a') + last + "z");
}

// put must never throw: a disk error is held until take_ordered, which throws it as a
// filesystem_error carrying the errno seen.
TEST_F(TransferSpoolTest, DiskFailuresWaitForTheFileToBeTakenAndGiveTheSpoolUp) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::vector<std::pair<std::int64_t, std::string>> arrivals;
        bool fails_while_receiving;
        int error;
    };
    const Case cases[] = {
        {"disk full at once", [] { Disk::room = 0; }, {{0, "ab"}, {1, "cd"}}, true, ENOSPC},
        {"disk full part way through a chunk", [] { Disk::room = 3; }, {{0, "ab"}, {1, "cd"}, {2, "ef"}}, true, ENOSPC},
        {"ordering copy fails", [] { Disk::copies_fail = true; }, {{1, "cd"}, {0, "ab"}}, false, EIO},
        {"staging folder is a file",
         [this] { testing_support::write_file(scratch_ / "staging", "a file where the folder belongs"); },
         {{0, "ab"}, {1, "cd"}},
         true,
         ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Reset Disk for this case, then remove the previous case's staging folder before arrange
        // runs, so the file the last case writes is not deleted right after.
        SetUp();
        fs::remove_all(folder());
        c.arrange();
        {
            TransferSpool spool = this->spool(100);
            for (const auto& [index, bytes] : c.arrivals) EXPECT_NO_THROW(spool.put(index, bytes));
            // A full disk gets the spool's space back at once.
            if (c.fails_while_receiving) {
                // The ordering-copy case is left out here because it only fails at take_ordered,
                // where its out-of-order chunks are first copied.
                EXPECT_EQ(testing_support::traces_in(folder()), 0u);
            }
            try {
                (void)std::move(spool).take_ordered(static_cast<std::int64_t>(c.arrivals.size()));
                // Reached only if take_ordered returned a file despite the error.
                ADD_FAILURE() << "taken";
            } catch (const fs::filesystem_error& error) {
                EXPECT_EQ(error.code(), std::error_code(c.error, std::generic_category()));
            }
        }
        // Once the spool's scope has ended, nothing of it is left in the folder.
        EXPECT_EQ(testing_support::traces_in(folder()), 0u);
    }
}

}  // namespace
}  // namespace zelvo::dcc
