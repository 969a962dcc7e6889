/*
 * Tests the DCC link's wire protocol: finding the JSON header at the front of a binary message,
 * parsing it with depth and number limits, turning a file_transfer header into a checked
 * TransferHeader, and assembling chunks into a spooled file through TransferStore and
 * TransferSession. Failure_of reduces any BridgeError to its message and status, so cases compare
 * the exact text and code a client would get. TransferStoreTest gives each test a fresh ScratchDir
 * as the spool folder, so tests can count what is left on disk. The remaining tests cover staged
 * file names, failure activity texts, origin and bind-host rules and outgoing message text.
 */
#include "dcc/dcc_protocol.hpp"

#include "dcc/spool_folder.hpp"
#include "importing/scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::dcc {
namespace {

// The message and status of the BridgeError a call throws; status 0 when it throws none.
struct Failure {
    std::string message;
    int status = 0;
};

template <typename Call>
Failure failure_of(Call&& call) {
    // Only BridgeError is caught, so any other exception still fails the test; a call that returns
    // normally yields an empty message and status 0.
    try {
        call();
    } catch (const BridgeError& error) {
        return {error.message(), error.status_code()};
    }
    return {};
}

Json header_of(Json payload) {
    return {{"type", "file_transfer"}, {"payload", std::move(payload)}};
}

// A one-chunk transfer that parse_transfer accepts; tests override or erase one key to probe one
// rule.
Json good_payload() {
    return {{"fileId", "robot-1"}, {"fileName", "robot.glb"}, {"fileType", "glb"},
            {"chunkIndex", 0},     {"chunkTotal", 1},         {"chunkSize", 10}};
}

// Builds a header directly, without parse_transfer, so store tests can pass any index, total and
// size; size is the declared chunk size, which the store compares with the bytes passed.
TransferHeader header(std::string id, std::int64_t index, std::int64_t total, std::size_t size,
                      std::string name = "robot.glb", std::string type = "glb") {
    return {std::move(id), std::move(name), std::move(type), index, total, static_cast<std::int64_t>(size)};
}

TEST(FindJsonEnd, ScansBracesOutsideStrings) {
    struct Case {
        std::string bytes;
        std::ptrdiff_t end;
    };
    // The result is the index just past the brace that brings the depth back to zero, or -1;
    // braces inside strings do not count and square brackets are ignored. For the escaped
    // backslash case the quotes sit at 1, 3, 5 and 8, the closing brace at 9, so the result is 10.
    const Case cases[] = {
        {R"({"a":1}rest)", 7},
        {"", -1},
        {"{", -1},
        {R"({"a":"}"})", 9},             // a brace inside a string
        {R"({"a":"\"}"}x)", 11},         // an escaped quote does not end the string
        {R"({"a":"\\"}x)", 10},          // an escaped backslash does
        {R"({"a":{"b":{}}}{})", 14},      // nested objects
        {"}{}{}", -1},                   // the depth is signed: it never returns to 0
        {R"(x"{"{})", 6},                // quotes toggle the string state before the first brace
        {"  {}\xff{", 4},                // binary bytes after the object
        {"{\"\xc3\xa9}\"}", 7},          // UTF-8 inside a string
        {"[{}]", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(find_json_end(c.bytes), c.end) << c.bytes;
}

TEST(ParseMessage, SplitsHeaderAndChunk) {
    // The header string holds a brace and an escaped quote, and the chunk holds NUL, braces and
    // 0xff.
    const std::string bytes = std::string(R"( {"type":"file_transfer","payload":{"fileName":"a}\"b"}})") + std::string("\x00\x01{}\xff", 5);
    // Leading whitespace before the header is allowed, and every byte after the closing brace is
    // returned untouched as the chunk.
    const DccMessage message = parse_message(bytes);
    EXPECT_EQ(message.header["payload"]["fileName"], "a}\"b");
    EXPECT_EQ(message.chunk, std::string_view("\x00\x01{}\xff", 5));

    // With nothing after the header the chunk is empty.
    EXPECT_EQ(parse_message(R"({"type":"ping"})").chunk, "");
}

TEST(ParseMessage, Failures) {
    struct Case {
        std::string bytes;
        const char* message;
    };
    // The object adds one level to MAX_MESSAGE_JSON_DEPTH nested arrays, putting the depth one
    // over the limit.
    const std::string too_deep = "{\"a\":" + std::string(MAX_MESSAGE_JSON_DEPTH, '[') + std::string(MAX_MESSAGE_JSON_DEPTH, ']') + "}";
    // Two texts separate failures: find_json_end finds no complete object, or the span it finds is
    // refused by the strict parser, which rejects text before the brace, a byte-order mark,
    // invalid UTF-8, NaN, numbers beyond double range, excess depth and a top-level array.
    const Case cases[] = {
        {"no object here", "Message does not contain a complete JSON object."},
        {R"({"a":"})", "Message does not contain a complete JSON object."},
        {R"({"a":1,})", "Message contains invalid JSON."},
        {R"(x{"a":1})", "Message contains invalid JSON."},
        {"\xEF\xBB\xBF{}", "Message contains invalid JSON."},          // byte-order mark
        {"{\"a\":\"\xed\xa0\x80\"}", "Message contains invalid JSON."},  // encoded surrogate
        {"{\"a\":\"\xc0\x80\"}", "Message contains invalid JSON."},      // overlong
        {R"({"a":"\ud800"})", "Message contains invalid JSON."},         // unpaired surrogate escape
        {R"({"a":NaN})", "Message contains invalid JSON."},
        {R"({"a":1E400})", "Message contains invalid JSON."},
        {too_deep, "Message contains invalid JSON."},
        {R"("{}")", "Message does not contain a complete JSON object."},  // braces inside a string
        {"[{}]", "Message contains invalid JSON."},
    };
    for (const Case& c : cases) {
        const Failure failure = failure_of([&] { parse_message(c.bytes); });
        EXPECT_EQ(failure.message, c.message) << c.bytes;
        // Every parse failure is status 400.
        EXPECT_EQ(failure.status, 400) << c.bytes;
    }
}

TEST(ParseMessageJson, KeepsWideIntegersAndTheLastRepeatedKey) {
    // Integers that fit no 64-bit type are kept as their decimal text, a fraction stays a number,
    // and a repeated key keeps its last value at the first key's position.
    const Json value = parse_message_json(
        R"({"payload":{"fileId":1,"chunkIndex":123456789012345678901234,"chunkSize":-99999999999999999999,)"
        R"("fileId":2,"chunkTotal":1.5},"type":"file_transfer"})");
    EXPECT_EQ(json_text::to_wire(value),
              R"({"payload":{"fileId":2,"chunkIndex":"123456789012345678901234","chunkSize":"-99999999999999999999",)"
              R"("chunkTotal":1.5},"type":"file_transfer"})");
    // Nesting up to the limit is fine.
    const std::string deepest = std::string(MAX_MESSAGE_JSON_DEPTH, '[') + std::string(MAX_MESSAGE_JSON_DEPTH, ']');
    // Exactly MAX_MESSAGE_JSON_DEPTH levels parse and one more throws.
    EXPECT_TRUE(parse_message_json(deepest).is_array());
    EXPECT_THROW(parse_message_json("[" + deepest + "]"), json_text::JsonParseError);
    // Trailing text is refused here, whereas parse_message splits it off as the chunk.
    EXPECT_THROW(parse_message_json("{} x"), json_text::JsonParseError);
}

// Members the link does not read are walked, not built: a message's memory follows what is kept, not
// its breadth (a wide "{"a":[{},{},...]}" once cost 26 times its size).
TEST(ParseMessageJson, BuildsOnlyWhatTheLinkReads) {
    const auto repeated = [](std::string_view item, std::size_t count) {
        std::string out;
        out.reserve(item.size() * count);
        for (std::size_t i = 0; i < count; ++i) out += item;
        return out;
    };
    const std::size_t wide = 20'000;
    struct Case {
        const char* label;
        std::string text;
        const char* kept;
    };
    // Only type, payload and payload's header members are built; a container where a scalar is
    // read is kept as an empty container of the same kind, a payload nested in another member is
    // dropped, a top-level array is emptied and a top-level scalar is kept.
    const Case cases[] = {
        {"wide unread member", R"({"type":"ping","a":[{})" + repeated(",{}", wide) + "]}", R"({"type":"ping"})"},
        {"many unread members", "{" + repeated(R"("k":[0],)", wide) + R"("type":"handshake"})", R"({"type":"handshake"})"},
        {"wide unread payload member",
         R"({"type":"file_transfer","payload":{"fileId":"a","x":[)" + repeated("[],", wide) + R"(0],"chunkSize":3}})",
         R"({"type":"file_transfer","payload":{"fileId":"a","chunkSize":3}})"},
        {"container in a header member", R"({"payload":{"fileName":{"a":[1,2]},"chunkIndex":[)" + repeated("1,", wide) + "1]}}",
         R"({"payload":{"fileName":{},"chunkIndex":[]}})"},
        {"container as type", R"({"type":{"type":"ping"},"payload":[{"fileId":"a"}]})", R"({"type":{},"payload":[]})"},
        {"payload inside an unread member", R"({"x":{"payload":{"fileId":"a"}},"type":"ping"})", R"({"type":"ping"})"},
        {"top-level array", "[" + repeated("{},", wide) + "{}]", "[]"},
        {"top-level scalar", R"("text")", R"("text")"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_text::to_wire(parse_message_json(c.text)), c.kept) << c.label;
    // Syntax is still checked inside what is not kept.
    EXPECT_THROW(parse_message_json(R"({"type":"ping","a":[{},{]})"), json_text::JsonParseError);
    // Invalid UTF-8 inside a dropped member is still an error.
    EXPECT_THROW(parse_message_json("{\"type\":\"ping\",\"a\":\"\xc0\x80\"}"), json_text::JsonParseError);
}

TEST(ParseTransfer, ConvertsAndNormalizes) {
    // Numbers may arrive as text with surrounding spaces or a plus sign, the type is lower-cased
    // with its leading dot stripped, and extra payload keys are ignored.
    Json payload = good_payload();
    payload["fileType"] = ".GLB";
    payload["chunkIndex"] = " 2 ";
    payload["chunkTotal"] = 3.9;  // truncated toward zero
    payload["chunkSize"] = "+0";
    payload["extra"] = {1, 2};
    const TransferHeader h = parse_transfer(header_of(payload));
    EXPECT_EQ(h.file_id, "robot-1");
    EXPECT_EQ(h.file_name, "robot.glb");
    EXPECT_EQ(h.file_type, "glb");
    EXPECT_EQ(h.chunk_index, 2);
    EXPECT_EQ(h.chunk_total, 3);
    EXPECT_EQ(h.chunk_size, 0);
}

TEST(ParseTransfer, NumbersBecomeTextFromTheirLexeme) {
    struct Case {
        std::string raw;  // the JSON text of fileId
        const char* file_id;
    };
    // A numeric id becomes the text of its lexeme: integers keep every digit, -0 becomes 0, and a
    // lexeme with a fraction or exponent is printed as a double, so 1E2 becomes 100.0.
    const Case cases[] = {
        {"7", "7"},
        {"7.0", "7.0"},
        {"-0", "0"},
        {"1E2", "100.0"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"1e16", nullptr},  // "1e+16": the plus sign is not allowed in an id
        {"-5", "-5"},
    };
    for (const Case& c : cases) {
        const std::string bytes = R"({"type":"file_transfer","payload":{"fileId":)" + c.raw +
                                  R"(,"fileName":5,"fileType":"obj","chunkIndex":0,"chunkTotal":1,"chunkSize":0}})";
        // Parsed from text rather than built in code, because the expected id depends on how each
        // number was written.
        const Json message = parse_message(bytes).header;
        if (c.file_id == nullptr) {
            EXPECT_EQ(failure_of([&] { parse_transfer(message); }).message, "fileId is invalid.") << c.raw;
        } else {
            const TransferHeader h = parse_transfer(message);
            EXPECT_EQ(h.file_id, c.file_id) << c.raw;
            // A numeric fileName becomes text in the same way.
            EXPECT_EQ(h.file_name, "5");
        }
    }
}

TEST(ParseTransfer, FailuresInOrder) {
    const auto with = [](const char* key, Json value) {
        Json payload = good_payload();
        payload[key] = std::move(value);
        return header_of(payload);
    };
    const auto without = [](const char* key) {
        Json payload = good_payload();
        payload.erase(key);
        return header_of(payload);
    };
    struct Case {
        const char* label;
        Json message;
        std::string text;
    };
    // Integer members take integers, whole-number text or finite numbers within int64, not
    // booleans, arrays, fractional text or larger values; the type loses leading dots and case
    // before the format check, so "..BLEND" reports "blend"; the index must lie from 0 up to
    // total, total must be at least 1, and size non-negative.
    const Case cases[] = {
        {"text type", Json{{"type", "ping"}, {"payload", good_payload()}}, "Expected a file_transfer message."},
        {"no payload", Json{{"type", "file_transfer"}}, "Expected a file_transfer message."},
        {"payload array", header_of(Json::array()), "Expected a file_transfer message."},
        {"missing fileId", without("fileId"), "Transfer metadata is incomplete."},
        {"missing chunkSize", without("chunkSize"), "Transfer metadata is incomplete."},
        {"null name", with("fileName", nullptr), "Transfer metadata is incomplete."},
        {"bool index", with("chunkIndex", true), "Transfer metadata is incomplete."},
        {"index 7.0 text", with("chunkIndex", "7.0"), "Transfer metadata is incomplete."},
        {"index array", with("chunkIndex", Json::array({0})), "Transfer metadata is incomplete."},
        {"total past int64", with("chunkTotal", 1e300), "Transfer metadata is incomplete."},
        {"total unsigned past int64", with("chunkTotal", 18446744073709551615ull), "Transfer metadata is incomplete."},
        {"type object", with("fileType", Json::object()), "Transfer metadata is incomplete."},
        // Incomplete metadata is reported before a bad id.
        {"bad id and missing size", [&] { Json m = with("fileId", "a b"); m["payload"].erase("chunkSize"); return m; }(),
         "Transfer metadata is incomplete."},
        {"empty id", with("fileId", ""), "fileId is invalid."},
        {"id of 129", with("fileId", std::string(129, 'a')), "fileId is invalid."},
        {"id with slash", with("fileId", "a/b"), "fileId is invalid."},
        {"id with space", with("fileId", "a b"), "fileId is invalid."},
        {"id non-ASCII", with("fileId", "K\xe2\x84\xaa"), "fileId is invalid."},  // Kelvin sign
        {"blend", with("fileType", "blend"), "Unsupported model format: blend"},
        {"blend upper", with("fileType", "..BLEND"), "Unsupported model format: blend"},
        {"bad type before bad index", [&] { Json m = with("fileType", "usd"); m["payload"]["chunkIndex"] = 5; return m; }(),
         "Unsupported model format: usd"},
        {"total 0", [&] { Json m = with("chunkTotal", 0); m["payload"]["chunkIndex"] = 0; return m; }(),
         "Chunk index or total is invalid."},
        {"index = total", with("chunkIndex", 1), "Chunk index or total is invalid."},
        {"index -1", with("chunkIndex", -1), "Chunk index or total is invalid."},
        {"size -1", with("chunkSize", -1), "Chunk size is invalid."},
    };
    for (const Case& c : cases) {
        const Failure failure = failure_of([&] { parse_transfer(c.message); });
        EXPECT_EQ(failure.message, c.text) << c.label;
        // Every failure here is status 400.
        EXPECT_EQ(failure.status, 400) << c.label;
    }
    // 128 characters is the longest accepted id, while 129 fails above.
    EXPECT_EQ(parse_transfer(with("fileId", std::string(128, 'Z'))).file_id.size(), 128u);
    // Dot, underscore, hyphen, digits and both letter cases are accepted in an id.
    EXPECT_EQ(parse_transfer(with("fileId", "A.z_9-")).file_id, "A.z_9-");
}

// A connection's transfer store spooling to a scratch folder.
class TransferStoreTest : public ::testing::Test {
protected:
    // Each store spools into the fixture's scratch folder, so its files can be counted there.
    TransferStore store(std::int64_t byte_limit) const { return TransferStore(byte_limit, scratch_.path()); }
    std::string contents_of(TransferSession session) const {
        // Take_file consumes the session, hence the move.
        return testing_support::contents_of(std::move(session).take_file(), scratch_.path());
    }

    testing_support::ScratchDir scratch_;
};

TEST_F(TransferStoreTest, ChunksInAnyOrderAssembleInIndexOrder) {
    TransferStore store = this->store(1000);
    // Add returns a session only when the last missing chunk arrives.
    EXPECT_FALSE(store.add(header("f", 2, 3, 2), "cc"));
    EXPECT_FALSE(store.add(header("f", 0, 3, 1), "a"));
    EXPECT_EQ(store.received_chunks("f"), 2u);
    EXPECT_EQ(store.received_chunks("other"), 0u);
    std::optional<TransferSession> done = store.add(header("f", 1, 3, 3), "bbb");
    ASSERT_TRUE(done);
    // Size is the sum of the chunk lengths, 2 + 1 + 3 = 6.
    EXPECT_EQ(done->size(), 6);
    EXPECT_EQ(done->received_chunks(), 3u);
    // The header of the first chunk received stays.
    EXPECT_EQ(done->header().chunk_index, 2);
    // Bytes are written in index order whatever the arrival order.
    EXPECT_EQ(contents_of(std::move(*done)), "abbbcc");
    // The completed file left the store, so its id starts a new transfer.
    EXPECT_EQ(store.received_chunks("f"), 0u);
    // A new one-chunk transfer under the reused id completes at once.
    EXPECT_TRUE(store.add(header("f", 0, 1, 1), "z"));
}

TEST_F(TransferStoreTest, RepeatedIndexReplacesTheEarlierBytes) {
    TransferStore store = this->store(5);
    EXPECT_FALSE(store.add(header("f", 1, 3, 4), "xxxx"));
    // The same index replaces the earlier chunk, both in the count and in the byte total held
    // against the limit.
    EXPECT_FALSE(store.add(header("f", 1, 3, 2), "bb"));
    EXPECT_EQ(store.received_chunks("f"), 1u);
    // Only the later length counts: 2 + 1 + 2 fits the limit of 5.
    EXPECT_FALSE(store.add(header("f", 0, 3, 1), "a"));
    auto done = store.add(header("f", 2, 3, 2), "cc");
    ASSERT_TRUE(done);
    EXPECT_EQ(contents_of(std::move(*done)), "abbcc");
}

TEST_F(TransferStoreTest, SizeLimitRefusesTheChunkAndKeepsTheSession) {
    TransferStore store = this->store(100);
    EXPECT_FALSE(store.add(header("f", 0, 2, 60), std::string(60, 'a')));
    // 60 + 50 would pass the limit of 100, so the chunk throws status 413.
    const Failure over = failure_of([&] { store.add(header("f", 1, 2, 50), std::string(50, 'b')); });
    EXPECT_EQ(over.message, "Transferred model exceeds the configured size limit.");
    EXPECT_EQ(over.status, 413);
    // The session and its first chunk stay, so a smaller chunk can follow.
    EXPECT_EQ(store.received_chunks("f"), 1u);
    // 60 + 40 reaches the limit exactly and is accepted.
    auto done = store.add(header("f", 1, 2, 40), std::string(40, 'b'));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->size(), 100);
    // The refused bytes never reached the spool.
    EXPECT_EQ(contents_of(std::move(*done)), std::string(60, 'a') + std::string(40, 'b'));
    // A first chunk over the limit still opens the session under its header.
    EXPECT_EQ(failure_of([&] { store.add(header("g", 0, 2, 101), std::string(101, 'x')); }).status, 413);
    // The oversized first chunk is not counted, yet its header now belongs to the session, so the
    // next chunk with a different name is refused.
    EXPECT_EQ(store.received_chunks("g"), 0u);
    EXPECT_EQ(failure_of([&] { store.add(header("g", 0, 2, 1, "renamed.glb"), "x"); }).message,
              "Transfer metadata changed between chunks.");
}

TEST_F(TransferStoreTest, RefusedChunksOpenNoSession) {
    TransferStore store = this->store(1 << 20);
    struct Case {
        const char* label;
        TransferHeader header;
        std::string chunk;
        const char* message;
    };
    // A total of 4097 chunks is refused, and the declared size must equal the bytes passed, zero
    // included.
    const Case cases[] = {
        {"4097 chunks", header("f", 0, 4097, 1), "a", "Transfer has too many chunks."},
        {"size field", header("f", 0, 2, 3), "ab", "Chunk size does not match metadata."},
        {"size field zero", header("f", 0, 2, 0), "a", "Chunk size does not match metadata."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of([&] { store.add(c.header, c.chunk); }).message, c.message) << c.label;
        // A refused first chunk leaves no session behind.
        EXPECT_EQ(store.received_chunks("f"), 0u) << c.label;
    }
    // A total of 4096 is accepted.
    EXPECT_FALSE(store.add(header("f", 4095, 4096, 1), "a"));
    EXPECT_EQ(store.received_chunks("f"), 1u);
}

TEST_F(TransferStoreTest, MetadataMayNotChangeBetweenChunks) {
    TransferStore store = this->store(1000);
    EXPECT_FALSE(store.add(header("f", 0, 3, 1), "a"));
    // Name, type and total must match the first chunk received.
    const TransferHeader changed[] = {
        header("f", 1, 3, 1, "other.glb"),
        header("f", 1, 3, 1, "robot.glb", "fbx"),
        header("f", 1, 4, 1),
    };
    for (const TransferHeader& h : changed)
        EXPECT_EQ(failure_of([&] { store.add(h, "b"); }).message, "Transfer metadata changed between chunks.") << h.file_name;
    // Each refused chunk leaves the count at one.
    EXPECT_EQ(store.received_chunks("f"), 1u);
    // The chunk size may change, and a different file id is a separate transfer.
    EXPECT_FALSE(store.add(header("f", 1, 3, 2), "bb"));
    EXPECT_FALSE(store.add(header("g", 0, 2, 1, "other.fbx", "fbx"), "x"));
    EXPECT_EQ(store.received_chunks("g"), 1u);
}

TEST_F(TransferStoreTest, AnIncompleteFileCannotBeTakenAndAnAbandonedOneLeavesNothing) {
    {
        // A session can be built directly on its own spool, outside any store.
        TransferSession session(header("f", 0, 2, 1), TransferSpool(scratch_.path(), 10));
        EXPECT_FALSE(session.add(header("f", 0, 2, 1), "a", 10));
        // Take_file throws while a chunk is missing.
        EXPECT_EQ(failure_of([&] { (void)std::move(session).take_file(); }).message, "Transfer is incomplete.");
        TransferStore store = this->store(1000);
        EXPECT_FALSE(store.add(header("g", 1, 2, 3), "bbb"));
        // The store's partial file and the session's spool leave traces while they live in this
        // block.
        EXPECT_GT(testing_support::traces_in(scratch_.path()), 0u);
    }
    // The connection's store has gone with its partial files.
    EXPECT_EQ(testing_support::traces_in(scratch_.path()), 0u);
}

TEST(StagingFileName, AddsTheTypeOnlyWithoutAnExtension) {
    struct Case {
        const char* name;
        const char* type;
        const char* staged;
    };
    // A type is added, lower-cased and without its dot, only when the last path part has no
    // extension; a dot that begins or ends the name does not count, and an unsupported type such
    // as usd adds nothing.
    const Case cases[] = {
        {"robot", "GLB", "robot.glb"},
        {"robot.old", "glb", "robot.old"},
        {"robot.", "fbx", "robot..fbx"},
        {"robot", "usd", "robot"},
        {".env", "glb", ".env.glb"},
        {"..glb", "fbx", "..glb"},
        {"dir.v2\\robot", ".Zip", "dir.v2\\robot.zip"},
        {"robot.glb\\model", "obj", "robot.glb\\model.obj"},
        {"a/b.c/robot", "gltf", "a/b.c/robot.gltf"},
        {"", "glb", ".glb"},
    };
    for (const Case& c : cases) EXPECT_EQ(_staging_file_name(c.name, c.type), c.staged) << c.name;
}

TEST(FailureActivity, ByErrorKindStatusAndRetainedCopy) {
    // The mesh-limit text needs a retained copy; otherwise the status decides, with 413 naming the
    // size limit both ways and any other retained failure reading as a failed insertion.
    EXPECT_EQ(_failure_activity(MeshLimitError("too many", 422), true), "Mesh Limit Exceeded");
    EXPECT_EQ(_failure_activity(MeshLimitError("too many", 422), false), "Import Failed");
    EXPECT_EQ(_failure_activity(BridgeError("big", 413), true), "Size Limit Exceeded: Model Retained");
    EXPECT_EQ(_failure_activity(BridgeError("big", 413), false), "Import Failed: file size exceeds the limit");
    EXPECT_EQ(_failure_activity(BridgeError("other", 401), true), "Studio Insertion Failed: Model Retained");
    EXPECT_EQ(_failure_activity(BridgeError("other"), false), "Import Failed");
    // The overload taking a bare status gives the same texts as a non-retained error of that
    // status.
    EXPECT_EQ(_failure_activity(413, false), "Import Failed: file size exceeds the limit");
    EXPECT_EQ(_failure_activity(400, false), "Import Failed");
}

TEST(DccOrigins, WholeValueAsciiCaseInsensitive) {
    struct Case {
        std::optional<std::string> origin;
        bool allowed;
    };
    // The whole value must match, scheme and host compared case-insensitively in ASCII: https on
    // the allowed domain or subdomains of ASCII letters, digits and hyphens with no empty label,
    // or a loopback host with an optional all-digit port; any path, trailing slash or newline
    // fails.
    const Case cases[] = {
        {std::nullopt, true},
        {"", false},
        {"https://zelvo.com", true},
        {"HTTPS://Studio.ZELVO.com", true},
        {"https://a-1.b.zelvo.com", true},
        {"http://zelvo.com", false},
        {"https://zelvo.com:443", false},
        {"https://zelvo.com/", false},
        {"https://evilzelvo.com", false},
        {"https://.zelvo.com", false},
        {"https://a..zelvo.com", false},
        {"https://a_b.zelvo.com", false},
        {"https://zelvo.com.evil.example", false},
        {"https://zelvo.com\n", false},
        {"https://\xc4\xb1.zelvo.com", false},  // dotless i is not a letter here
        {"https://evil.example", false},
        {"http://127.0.0.1:8080", true},
        {"http://localhost", true},
        {"HTTPS://LOCALHOST:5331", true},
        {"http://[::1]:60690", true},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:80a", false},
        {"http://127.0.0.1:\xd9\xa1", false},  // Arabic-Indic digit one
        {"http://127.0.0.1/x", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.2", false},
        {"ftp://localhost", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        // A missing origin is passed as nullopt, which is allowed, unlike an empty string.
        const auto origin = c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
        EXPECT_EQ(dcc_origin_allowed(origin), c.allowed) << c.origin.value_or("<none>");
    }
}

TEST(DccBindHosts, LoopbackNamesBindBothFamilies) {
    using ::testing::ElementsAre;
    EXPECT_THAT(_dcc_bind_hosts("localhost"), ElementsAre("127.0.0.1", "::1"));
    EXPECT_THAT(_dcc_bind_hosts("127.0.0.1"), ElementsAre("127.0.0.1", "::1"));
    EXPECT_THAT(_dcc_bind_hosts("0.0.0.0"), ElementsAre("0.0.0.0"));
    EXPECT_THAT(_dcc_bind_hosts("::1"), ElementsAre("::1"));
}

TEST(MessageText, TypeThenPayload) {
    // Type is written before payload.
    EXPECT_EQ(message_text(MESSAGE_PONG, Json::object()), R"({"type":"pong","payload":{}})");
    EXPECT_EQ(message_text(MESSAGE_ERROR, error_payload("Transfer has too many chunks.")),
              R"({"type":"error","payload":{"success":false,"message":"Transfer has too many chunks.","code":1001}})");
    // The ack reports the header's chunk index as fileIndex.
    EXPECT_EQ(message_text(MESSAGE_FILE_TRANSFER_ACK, file_transfer_ack_payload(header("f", 4, 9, 0))),
              R"({"type":"file_transfer_ack","payload":{"success":true,"fileId":"f","fileIndex":4,"code":0}})");
}

}  // namespace
}  // namespace zelvo::dcc
