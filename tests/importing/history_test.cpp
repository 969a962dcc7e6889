/*
 * Tests UploadHistory, which keeps upload records as a JSON array in one file and rewrites that
 * file after each change. An upsert merges members into the object with that string "id" in place,
 * or appends a new record, and all() returns the entries in reverse file order. Entries that are
 * not such records are carried along untouched, and unusable files load as empty. The second
 * constructor path is read only while the main file does not exist.
 */
#include "importing/history.hpp"

#include "importing/scratch_dir.hpp"
#include "platform/paths.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>


namespace zelvo::importing {
namespace {
namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

// Maps each entry of all() to its id for order checks: "?" for an object without an "id" member,
// "-" for an entry that is not an object.
std::vector<std::string> ids(const UploadHistory& history) {
    std::vector<std::string> result;
    for (const Json& record : history.all()) result.push_back(record.is_object() ? record.value("id", "?") : "-");
    return result;
}

// A full record as an upload would create it; the fixed createdAt keeps the written text
// comparable byte for byte.
Json submission(std::string_view display_name) {
    return Json{{"displayName", display_name},
                {"createdAt", "2025-03-14T09:30:15.123456+00:00"},
                {"status", "processing"},
                {"assetId", nullptr},
                {"assetUrl", nullptr},
                {"error", nullptr},
                {"robloxUsername", "builder"},
                {"creatorId", "42"}};
}

class HistoryFile : public ::testing::Test {
protected:
    ScratchDir dir;
    // None of these folders exist yet, so the first save must create the parent directories.
    fs::path file = dir / "home" / ".zelvo" / "roblox-bridge" / "upload-history.json";
    fs::path legacy = dir / "home" / ".harnic" / "roblox-bridge" / "upload-history.json";
};

TEST_F(HistoryFile, WritesTheExactPrettyFormat) {
    UploadHistory history(file);
    history.upsert("op-1", submission("ロボット"));
    history.upsert("op-2", Json{{"status", "completed"}, {"assetId", "99"}, {"assetUrl", "https://x/99"}, {"error", nullptr}});
    // Merging into op-1 replaces status and error where they stand and appends the new "extra"
    // member after creatorId.
    history.upsert("op-1", Json{{"status", "failed"}, {"error", "Tab\there \"quoted\" \x1b"}, {"extra", 1.0}});
    EXPECT_EQ(files::read_file(file),
              "[\n"
              "  {\n"
              "    \"id\": \"op-1\",\n"
              "    \"displayName\": \"ロボット\",\n"
              "    \"createdAt\": \"2025-03-14T09:30:15.123456+00:00\",\n"
              "    \"status\": \"failed\",\n"
              "    \"assetId\": null,\n"
              "    \"assetUrl\": null,\n"
              "    \"error\": \"Tab\\there \\\"quoted\\\" \\u001b\",\n"
              "    \"robloxUsername\": \"builder\",\n"
              "    \"creatorId\": \"42\",\n"
              "    \"extra\": 1.0\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"op-2\",\n"
              "    \"status\": \"completed\",\n"
              "    \"assetId\": \"99\",\n"
              "    \"assetUrl\": \"https://x/99\",\n"
              "    \"error\": null\n"
              "  }\n"
              "]");
    // No upload-history.tmp may remain beside the file after saving.
    EXPECT_FALSE(fs::exists(file.parent_path() / "upload-history.tmp"));
    // The file holds op-1 then op-2; all() reverses that.
    EXPECT_EQ(ids(history), (std::vector<std::string>{"op-2", "op-1"}));

    // what was written reads back the same
    const UploadHistory reopened(file);
    EXPECT_EQ(reopened.all(), history.all());
}

TEST_F(HistoryFile, UpsertChangesARecordInPlace) {
    UploadHistory history(file);
    for (const char* id : {"a", "b", "c"}) history.upsert(id, submission(id));
    // Only status and assetId change; "b" keeps its place, its other members and "id" as first
    // key.
    history.upsert("b", Json{{"status", "completed"}, {"assetId", "7"}});
    EXPECT_EQ(ids(history), (std::vector<std::string>{"c", "b", "a"}));
    const Json b = history.all()[1];
    EXPECT_EQ(b["status"], "completed");
    EXPECT_EQ(b["assetId"], "7");
    EXPECT_EQ(b["displayName"], "b");
    EXPECT_EQ(b.begin().key(), "id");

    // callers may change their copies freely
    std::vector<Json> copies = history.all();
    copies[0]["status"] = "changed";
    EXPECT_EQ(history.all()[0]["status"], "processing");
}

TEST_F(HistoryFile, RemoveAndClearSaveTheRest) {
    // Two records share id "a", and a number and an id-less object sit among them.
    write_file(file, R"([{"id": "a"}, {"id": "b"}, {"id": "a", "dup": true}, 7, {"no_id": 1}])");
    UploadHistory history(file);
    // Both "a" records go, the file is rewritten at once, and the non-record entries stay in their
    // places.
    history.remove("a");
    EXPECT_EQ(files::read_file(file), "[\n  {\n    \"id\": \"b\"\n  },\n  7,\n  {\n    \"no_id\": 1\n  }\n]");
    history.remove("nothing");
    // An unknown id changes nothing; reversed, the entries read as the id-less object, the number,
    // then "b".
    EXPECT_EQ(ids(history), (std::vector<std::string>{"?", "-", "b"}));
    history.clear();
    // An empty history is written compactly as "[]".
    EXPECT_EQ(files::read_file(file), "[]");
    EXPECT_TRUE(history.all().empty());
}

TEST_F(HistoryFile, EntriesThatAreNoRecordsAreKeptAndNeverMatch) {
    // Only the last entry is an object whose id is a string; {"id": 5} has a numeric id.
    write_file(file, R"([1, "op-1", null, {"id": 5}, {"id": "op-1", "big": 12345}])");
    UploadHistory history(file);
    history.upsert("op-1", Json{{"status", "completed"}});
    // The string "5" does not match the numeric id 5, so a new record is appended; 12345 stays an
    // integer in the output.
    history.upsert("5", Json{{"status", "failed"}});
    EXPECT_EQ(files::read_file(file),
              "[\n  1,\n  \"op-1\",\n  null,\n  {\n    \"id\": 5\n  },\n"
              "  {\n    \"id\": \"op-1\",\n    \"big\": 12345,\n    \"status\": \"completed\"\n  },\n"
              "  {\n    \"id\": \"5\",\n    \"status\": \"failed\"\n  }\n]");
}

TEST_F(HistoryFile, UnusableFilesLoadAsEmpty) {
    // Each of these is rejected as a whole, even where part of it would parse as an array.
    const std::string_view contents[] = {
        R"({"id": "op-1"})", "[", "", "\xEF\xBB\xBF[{\"id\": \"op-1\"}]", "[{\"id\": \"op\xff\"}]", "[] []", "[NaN]",
    };
    for (std::string_view content : contents) {
        write_file(file, content);
        UploadHistory history(file);
        EXPECT_TRUE(history.all().empty()) << content;
        // The first save overwrites the unusable content instead of merging with it.
        history.upsert("new", Json::object());
        EXPECT_EQ(files::read_file(file), "[\n  {\n    \"id\": \"new\"\n  }\n]") << content;
    }
    fs::remove(file);
    EXPECT_TRUE(UploadHistory(file).all().empty());
    // A directory at the file path also loads as empty instead of throwing.
    fs::create_directories(file);  // a folder where the file should be
    EXPECT_TRUE(UploadHistory(file).all().empty());
}

TEST_F(HistoryFile, ReadsTheLegacyFileUntilTheFirstSave) {
    const std::string legacy_text = R"([{"id": "one"}, {"id": "two"}, {"id": "three"}])";
    write_file(legacy, legacy_text);
    // The main file does not exist, so the entries come from the legacy file.
    UploadHistory history(file, legacy);
    EXPECT_EQ(ids(history), (std::vector<std::string>{"three", "two", "one"}));
    history.upsert("four", Json{{"status", "processing"}});
    // The save went to the main file, which now holds the legacy entries plus "four", while the
    // legacy text is unchanged.
    EXPECT_EQ(ids(UploadHistory(file, legacy)), (std::vector<std::string>{"four", "three", "two", "one"}));
    EXPECT_EQ(files::read_file(legacy), legacy_text);

    // once the default file exists the legacy file is ignored
    history.clear();
    EXPECT_TRUE(UploadHistory(file, legacy).all().empty());
    // other paths never look at the legacy file
    EXPECT_TRUE(UploadHistory(dir / "elsewhere.json").all().empty());
}

TEST(DefaultHistoryFile, SitsInTheHomeDirectoryAndFallsBackToTheLegacyFile) {
    // The test program runs with a private home directory (isolated_home.cpp).
    const fs::path home = platform::home_directory();
    EXPECT_EQ(default_history_file(), home / ".zelvo" / "roblox-bridge" / "upload-history.json");
    EXPECT_EQ(legacy_history_file(), home / ".harnic" / "roblox-bridge" / "upload-history.json");
    // Removes any main file saved earlier in this process, so the fallback is taken.
    fs::remove_all(home / ".zelvo");
    write_file(legacy_history_file(), R"([{"id": "old"}])");
    UploadHistory history;
    EXPECT_EQ(ids(history), std::vector<std::string>{"old"});
    history.upsert("new", Json::object());
    EXPECT_EQ(ids(UploadHistory()), (std::vector<std::string>{"new", "old"}));
    // Both folders go so later tests in this process start without a default history.
    fs::remove_all(home / ".zelvo");
    fs::remove_all(home / ".harnic");
}

TEST_F(HistoryFile, AFailedSaveKeepsTheChangeForTheNextSave) {
    // A regular file where the "home" folder belongs makes creating the parent folders fail.
    write_file(dir / "home", "a file where the folder should be");
    UploadHistory history(file);
    EXPECT_THROW(history.upsert("op-1", Json{{"status", "processing"}}), fs::filesystem_error);
    // The record stays in memory although the save threw.
    EXPECT_EQ(ids(history), std::vector<std::string>{"op-1"});
    fs::remove(dir / "home");
    history.upsert("op-2", Json::object());
    // Once the blocker is gone, the next save also writes the record whose save failed.
    EXPECT_EQ(ids(UploadHistory(file)), (std::vector<std::string>{"op-2", "op-1"}));
}

}  // namespace
}  // namespace zelvo::importing
