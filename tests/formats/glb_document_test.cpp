/*
 * Tests for the GLB container reader and the accessor reader. read_glb splits a byte string into a
 * parsed JSON document and a view of the BIN payload. read_accessor resolves one accessor of that
 * document through its buffer view into rows of doubles. Container, JSON and integer rules are
 * checked on files built by glb::write, which can set the chunk list, total length and version
 * directly. Failures are compared by their message text, and the last two tests run every corpus
 * GLB against its declared counts and reference data.
 */
#include "formats/glb_document.hpp"

#include "formats/corpus.hpp"
#include "formats/error_of.hpp"
#include "formats/model_builders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace zelvo::formats {
namespace {

using testing::error_of;
using testing::NO_ERROR;
namespace glb = testing::glb;

// Appends spaces until the length is a multiple of four, so the JSON chunk written from it needs
// no padding of its own; the 27-byte asset object below becomes 28 bytes.
std::string padded_json(std::string json) {
    while (json.size() % 4 != 0) json.push_back(' ');
    return json;
}

// Each case breaks one field of a valid single-chunk file. The expected messages show which check
// reports first: a declared total of 5, shorter than the 12-byte header, ends as a missing JSON
// chunk rather than as a truncation.
TEST(ReadGlb, ContainerFailures) {
    const std::string json = padded_json(R"({"asset":{"version":"2.0"}})");
    const std::string good = glb::write(json);
    struct Case {
        const char* label;
        std::string content;
        const char* message;
    };
    // Worked sizes: 19 bytes is one short of the 12-byte header plus one 8-byte chunk header and
    // fails as a bad header. A total one past the data fails as truncation, while a total one
    // short of the data cuts into the JSON chunk. A JSON array, or a BIN chunk alone, counts as a
    // missing JSON chunk.
    const Case cases[] = {
        {"19 bytes", good.substr(0, 19), "Invalid GLB header."},
        {"wrong magic", std::string(good).replace(0, 4, "gltf"), "Invalid GLB header."},
        {"version 1", glb::write({{glb::JSON, json}}, std::nullopt, 1), "Unsupported or truncated GLB file."},
        {"total beyond data", glb::write({{glb::JSON, json}}, static_cast<std::uint32_t>(good.size() + 1)),
         "Unsupported or truncated GLB file."},
        {"chunk beyond total", glb::write({{glb::JSON, json}}, static_cast<std::uint32_t>(good.size() - 1)),
         "Truncated GLB chunk."},
        {"JSON array", glb::write("[1, 2]   "), "GLB JSON chunk is missing."},
        {"no JSON chunk", glb::write({{glb::BIN, "abcdefgh"}}), "GLB JSON chunk is missing."},
        {"total below the first chunk", glb::write({{glb::JSON, json}}, 5), "GLB JSON chunk is missing."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_glb(c.content); }), c.message) << c.label;
}

// Every malformed payload must fail with the JSON-specific prefix rather than a container message,
// so the parser's own detail can follow the colon.
TEST(ReadGlb, InvalidJsonIsItsOwnFailure) {
    // The second entry becomes three spaces, because a std::string built from a C string stops at
    // the first zero byte. Two byte-order marks fail, although the next test accepts a single one.
    for (const std::string json : {"", "   \0\0", "{\"a\":", "{\"a\": NaN}", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "{\"\xC0\x80\": 1}"}) {
        const std::string message = error_of([&] { read_glb(glb::write(json)); });
        EXPECT_THAT(message, ::testing::StartsWith("GLB JSON chunk is not valid JSON: ")) << json;
    }
}

TEST(ReadGlb, JsonChunkRules) {
    // Padding of spaces and zero bytes, a byte-order mark and a repeated key (the last one wins).
    const auto read = read_glb(glb::write(std::string("\xEF\xBB\xBF{\"a\": 1, \"a\": 2}  \0\0 \0", 23)));
    EXPECT_EQ(read.document, Json::parse(R"({"a": 2})"));
    // With no BIN chunk the payload is an empty view, not an error.
    EXPECT_TRUE(read.binary.empty());

    // A second JSON chunk replaces the first.
    const auto replaced = read_glb(glb::write({{glb::JSON, "{\"first\": 1}"}, {glb::JSON, "{\"second\": 2}"}}));
    EXPECT_EQ(replaced.document, Json::parse(R"({"second": 2})"));
}

TEST(ReadGlb, NestingDepthIsBounded) {
    // nested(d) wraps d-1 empty arrays in one object, giving d levels; nested(3) is {"a":[[]]}.
    const auto nested = [](int depth) {
        return "{\"a\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    };
    // MAX_JSON_DEPTH itself is accepted and one more level is refused, so the bound is inclusive.
    EXPECT_EQ(error_of([&] { read_glb(glb::write(nested(MAX_JSON_DEPTH))); }), NO_ERROR);
    EXPECT_THAT(error_of([&] { read_glb(glb::write(nested(MAX_JSON_DEPTH + 1))); }),
                ::testing::HasSubstr("nesting deeper than"));
    // Brackets inside strings (with escaped quotes) do not count.
    const std::string in_string = "{\"a\": \"\\\"" + std::string(2000, '[') + "\"}";
    EXPECT_EQ(error_of([&] { read_glb(glb::write(in_string)); }), NO_ERROR);
}

TEST(ReadGlb, ChunkWalk) {
    // Unaligned lengths: the next chunk starts right after the data; unknown chunk types are skipped.
    const std::string content = glb::write({{glb::JSON, "{}"}, {0x12345678, "xyz"}, {glb::BIN, "hello"}});
    const auto read = read_glb(content);
    EXPECT_EQ(read.binary, "hello");
    // The payload is a view into the content, not a copy.
    EXPECT_GE(read.binary.data(), content.data());
    EXPECT_LE(read.binary.data() + read.binary.size(), content.data() + content.size());

    // A total length that stops before later chunks ignores them, and a later BIN chunk replaces one.
    const std::string with_tail = glb::write({{glb::JSON, "{}"}, {glb::BIN, "first"}, {glb::BIN, "second"}},
                                             12 + 8 + 2 + 8 + 5);
    EXPECT_EQ(read_glb(with_tail).binary, "first");
    EXPECT_EQ(read_glb(glb::write({{glb::JSON, "{}"}, {glb::BIN, "first"}, {glb::BIN, "second"}})).binary, "second");

    // Fewer than eight bytes left before the total length end the walk quietly.
    EXPECT_EQ(read_glb(glb::write({{glb::JSON, "{}"}}) + "1234567").document, Json::object());
    const std::string short_tail = glb::write({{glb::JSON, "{}"}});
    // Declaring those seven bytes in the total without supplying them is the total-beyond-data
    // failure, not a quiet end.
    EXPECT_EQ(error_of([&] { read_glb(glb::write({{glb::JSON, "{}"}}, static_cast<std::uint32_t>(short_tail.size() + 7))); }),
              "Unsupported or truncated GLB file.");
}

// --- integer rules ---------------------------------------------------------------------------------

TEST(JsonIntegers, ConversionAndIndexes) {
    struct Case {
        const char* json;
        std::optional<JsonInteger> converted;
    };
    // Numbers truncate toward zero: 7.9 gives 7, -3.7 gives -3 and -0.5 gives 0. Strings accept
    // surrounding spaces and a leading plus, but not a decimal point, an exponent or empty text.
    // The number 18446744073709551615 converts while the 20-digit string 99999999999999999999 does
    // not. 1e30 converts and 1e37 fails, so numbers have a magnitude bound between the two.
    const Case cases[] = {
        {"7", 7},
        {"-7", -7},
        {"7.9", 7},
        {"-3.7", -3},
        {"-0.5", 0},
        {"\" 7 \"", 7},
        {"\"+7\"", 7},
        {"18446744073709551615", static_cast<JsonInteger>(UINT64_MAX)},
        {"1e30", static_cast<JsonInteger>(1e30)},
        {"\"7.0\"", std::nullopt},
        {"\"1e3\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"99999999999999999999\"", std::nullopt},
        {"1e37", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[7]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_TRUE(to_json_integer(Json::parse(c.json)) == c.converted) << c.json;

    // strict_index takes an integer value in [0, size): against size 3, 2 passes while 3, -1, 2.0,
    // "2" and true fail. converted_index converts first, so 2.9 and "2" both give 2, but it still
    // refuses -1.
    EXPECT_EQ(strict_index(Json::parse("2"), 3), 2u);
    EXPECT_EQ(strict_index(Json::parse("3"), 3), std::nullopt);
    EXPECT_EQ(strict_index(Json::parse("-1"), 3), std::nullopt);
    EXPECT_EQ(strict_index(Json::parse("2.0"), 3), std::nullopt);
    EXPECT_EQ(strict_index(Json::parse("\"2\""), 3), std::nullopt);
    EXPECT_EQ(strict_index(Json::parse("true"), 3), std::nullopt);
    EXPECT_EQ(converted_index(Json::parse("2.9"), 3), 2u);
    EXPECT_EQ(converted_index(Json::parse("\"2\""), 3), 2u);
    EXPECT_EQ(converted_index(Json::parse("-1"), 3), std::nullopt);
}

// --- read_accessor ---------------------------------------------------------------------------------

// A document with one accessor over one view of buffer 0; `accessor` and `view` are merged over the
// defaults (a null member value removes the default; a null patch changes nothing).
Json document_with(const Json& accessor_patch, const Json& view_patch) {
    // The defaults describe two 4-byte floats filling an 8-byte view of buffer 0, which is exactly
    // TWO_FLOATS.
    Json accessor = {{"bufferView", 0}, {"componentType", 5126}, {"type", "SCALAR"}, {"count", 2}};
    Json view = {{"buffer", 0}, {"byteLength", 8}};
    if (accessor_patch.is_object()) accessor.merge_patch(accessor_patch);
    if (view_patch.is_object()) view.merge_patch(view_patch);
    // The document carries only accessors and bufferViews; the bytes are passed to read_accessor
    // separately as the binary argument.
    return {{"accessors", Json::array({accessor})}, {"bufferViews", Json::array({view})}};
}

const std::string TWO_FLOATS = testing::le_array<float>({1.5f, -2.25f});

TEST(ReadAccessor, MetadataFailures) {
    constexpr const char* INVALID = "GLB accessor metadata is invalid.";
    const Json base = document_with({}, {});
    struct Case {
        const char* label;
        Json document;
        JsonInteger index;
    };
    // Whole-document shapes come first: an index outside the accessors array, a member that is
    // missing or not an array, or an entry that is not an object.
    std::vector<Case> cases = {
        {"index past the end", base, 1},
        {"negative index", base, -1},
        {"no accessors", Json::object({{"bufferViews", base["bufferViews"]}}), 0},
        {"accessors not an array", Json{{"accessors", {{"a", 1}}}, {"bufferViews", base["bufferViews"]}}, 0},
        {"no bufferViews", Json{{"accessors", base["accessors"]}}, 0},
        {"accessor not an object", Json{{"accessors", Json::array({5})}, {"bufferViews", base["bufferViews"]}}, 0},
        {"view not an object", Json{{"accessors", base["accessors"]}, {"bufferViews", Json::array({5})}}, 0},
    };
    // bufferView must be a strict index, so 0.0 and "0" fail like an absent member. componentType
    // must be a known code, type is matched case-sensitively, and count "two" and byteOffset true
    // are refused.
    const std::pair<const char*, Json> accessor_patches[] = {
        {"no bufferView", {{"bufferView", nullptr}}},
        {"bufferView 0.0", {{"bufferView", 0.0}}},
        {"bufferView \"0\"", {{"bufferView", "0"}}},
        {"bufferView out of range", {{"bufferView", 1}}},
        {"unknown componentType", {{"componentType", 5124}}},
        {"componentType missing", {{"componentType", nullptr}}},
        {"type lower-case", {{"type", "vec3"}}},
        {"type not text", {{"type", 3}}},
        {"count missing", {{"count", nullptr}}},
        {"count text", {{"count", "two"}}},
        {"byteOffset boolean", {{"byteOffset", true}}},
    };
    for (const auto& [label, patch] : accessor_patches) cases.push_back({label, document_with(patch, {}), 0});
    const std::pair<const char*, Json> view_patches[] = {
        {"buffer 1", {{"buffer", 1}}},
        {"buffer text", {{"buffer", "zero"}}},
        {"byteLength missing", {{"byteLength", nullptr}}},
        {"byteStride array", {{"byteStride", Json::array({4})}}},
        {"byteOffset object", {{"byteOffset", {{"x", 1}}}}},
    };
    for (const auto& [label, patch] : view_patches) cases.push_back({label, document_with({}, patch), 0});
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { read_accessor(c.document, TWO_FLOATS, c.index); }), INVALID) << c.label;

    // A present null fails even where an absent member has a default.
    Json null_offset = document_with({}, {});
    null_offset["accessors"][0]["byteOffset"] = nullptr;
    EXPECT_EQ(error_of([&] { read_accessor(null_offset, TWO_FLOATS, 0); }), INVALID);
    Json null_buffer = document_with({}, {});
    null_buffer["bufferViews"][0]["buffer"] = nullptr;
    EXPECT_EQ(error_of([&] { read_accessor(null_buffer, TWO_FLOATS, 0); }), INVALID);
}

TEST(ReadAccessor, LayoutAndBounds) {
    struct Case {
        const char* label;
        Json accessor;
        Json view;
        std::size_t binary_size;
        const char* message;
    };
    // LAYOUT is for values that describe no layout at all. OUTSIDE is for values that fail only
    // against the actual sizes, and huge counts or strides land there.
    constexpr const char* LAYOUT = "GLB accessor layout is invalid.";
    constexpr const char* OUTSIDE = "GLB accessor is outside the binary chunk.";
    // A VEC3 of 4-byte unsigned components (5125) takes 12 bytes, so a stride of 8 is a layout
    // error. Two floats need 8 bytes, so offset 1 ends at byte 9, past the 8-byte view although
    // the binary has 9. Offsets are added before the sign check: -4 + 4 is 0 and passes, and so
    // does -1e25 + 1e25, so the sum does not wrap at 64 bits. A count of 0 needs no payload.
    const Case cases[] = {
        {"negative count", {{"count", -1}}, {}, 8, LAYOUT},
        {"stride below element", {{"type", "VEC3"}, {"componentType", 5125}}, {{"byteStride", 8}, {"byteLength", 64}}, 64, LAYOUT},
        {"negative base", {}, {{"byteOffset", -4}}, 8, LAYOUT},
        {"ends at the view end", {}, {}, 8, NO_ERROR},
        {"one byte past the view", {{"byteOffset", 1}}, {}, 9, OUTSIDE},
        {"past the payload", {}, {{"byteLength", 16}}, 7, OUTSIDE},
        {"no BIN payload", {}, {}, 0, OUTSIDE},
        {"no BIN payload, count 0", {{"count", 0}}, {}, 0, NO_ERROR},
        {"huge count", {{"count", 1e30}}, {}, 8, OUTSIDE},
        {"huge stride", {}, {{"byteStride", 1e30}}, 8, OUTSIDE},
        {"negative view offset, positive accessor offset", {{"byteOffset", 4}, {"count", 1}}, {{"byteOffset", -4}}, 8, NO_ERROR},
        {"offsets beyond 64 bits that cancel", {{"byteOffset", -1e25}, {"count", 1}}, {{"byteOffset", 1e25}, {"byteLength", 1e25}}, 8, NO_ERROR},
    };
    for (const auto& c : cases) {
        // Zero bytes suffice, since these cases test bounds and not decoded values.
        const std::string binary(c.binary_size, '\0');
        EXPECT_EQ(error_of([&] { read_accessor(document_with(c.accessor, c.view), binary, 0); }), c.message) << c.label;
    }
}

TEST(ReadAccessor, DecodesEveryComponentType) {
    struct Case {
        int component_type;
        std::string bytes;
        std::vector<double> expected;
    };
    // Each case holds two values, including extremes such as -128 and 4294967295, which must come
    // back as exactly equal doubles.
    const Case cases[] = {
        {5120, testing::le_array<std::int8_t>({-128, 127}), {-128.0, 127.0}},
        {5121, testing::le_array<std::uint8_t>({255, 0}), {255.0, 0.0}},
        {5122, testing::le_array<std::int16_t>({-32768, 7}), {-32768.0, 7.0}},
        {5123, testing::le_array<std::uint16_t>({65535, 1}), {65535.0, 1.0}},
        {5125, testing::le_array<std::uint32_t>({4294967295u, 2}), {4294967295.0, 2.0}},
        {5126, testing::le_array<float>({0.1f, -0.0f}), {static_cast<double>(0.1f), -0.0}},
    };
    for (const auto& c : cases) {
        // The normalized flag is not consulted: an unsigned byte 255 reads as 255.0.
        const Json document = document_with({{"componentType", c.component_type}, {"normalized", true}},
                                            {{"byteLength", c.bytes.size()}});
        const AccessorRows rows = read_accessor(document, c.bytes, 0);
        ASSERT_EQ(rows.size(), 2u) << c.component_type;
        EXPECT_EQ(rows.values, c.expected) << c.component_type;
    }
    const AccessorRows negative_zero = read_accessor(document_with({}, {}), testing::le_array<float>({-0.0f, 1.0f}), 0);
    // The float case above cannot tell -0.0 from 0.0 because they compare equal, so signbit checks
    // that the sign survives decoding.
    EXPECT_TRUE(std::signbit(negative_zero[0][0]));
}

TEST(ReadAccessor, StridesOffsetsAndMatrices) {
    // VEC3 of uint32 every 16 bytes, starting 4 bytes into a view that starts at byte 8.
    std::string binary(8 + 4, '\xEE');
    // Element e holds 10e+1, 10e+2 and 10e+3, followed by 4 filler bytes except after the last
    // element, giving a 16-byte stride.
    for (std::uint32_t e = 0; e < 3; ++e) {
        binary += testing::le_array<std::uint32_t>({10 * e + 1, 10 * e + 2, 10 * e + 3});
        if (e < 2) binary += std::string(4, '\xEE');
    }
    const Json strided = document_with({{"type", "VEC3"}, {"componentType", 5125}, {"count", 3}, {"byteOffset", 4}},
                                       {{"byteOffset", 8}, {"byteStride", "16"}, {"byteLength", 4 + 16 * 2 + 12}});
    const AccessorRows rows = read_accessor(strided, binary, 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.width, 3u);
    EXPECT_THAT(rows[2], ::testing::ElementsAre(21.0, 22.0, 23.0));

    // MAT2 of bytes: four consecutive components, no column padding.
    const Json matrix = document_with({{"type", "MAT2"}, {"componentType", 5121}, {"count", 1}}, {{"byteLength", 4}});
    EXPECT_THAT(read_accessor(matrix, "\x01\x02\x03\x04", 0)[0], ::testing::ElementsAre(1.0, 2.0, 3.0, 4.0));
}

TEST(ReadGlbCorpus, AccessorsMatchTheirDeclaredCounts) {
    // Every accessor of every corpus GLB with a buffer view reads its declared number of rows, and float
    // accessors with min/max stay inside them (the files carry them for POSITION).
    for (const auto& name : testing::corpus_files_of("glb")) {
        const std::string content = testing::corpus_file(name);
        const GlbDocument glb = read_glb(content);
        // One branch is a temporary, so the conditional yields a copy, and the reference keeps
        // that copy alive for the loop.
        const Json& accessors = glb.document.contains("accessors") ? glb.document["accessors"] : Json::array();
        for (std::size_t i = 0; i < accessors.size(); ++i) {
            // Accessors without a buffer view are skipped, because read_accessor refuses them as
            // invalid metadata.
            if (!accessors[i].contains("bufferView")) continue;
            const AccessorRows rows = read_accessor(glb.document, glb.binary, static_cast<JsonInteger>(i));
            EXPECT_EQ(rows.size(), accessors[i]["count"].get<std::size_t>()) << name << " accessor " << i;
            if (!accessors[i].contains("min") || accessors[i]["componentType"] != 5126) continue;
            for (std::size_t r = 0; r < rows.size(); ++r)
                for (std::size_t c = 0; c < rows.width; ++c) {
                    const double v = rows[r][c];
                    if (!std::isfinite(v)) continue;  // BoxWithInfinites stores non-finite positions
                    EXPECT_GE(v, accessors[i]["min"][c].get<double>() - 1e-6) << name << " accessor " << i;
                    EXPECT_LE(v, accessors[i]["max"][c].get<double>() + 1e-6) << name << " accessor " << i;
                }
        }
    }
}

// For each reference mesh, the POSITION accessor of every primitive must read the listed position
// count as rows of width 3.
TEST(ReadGlbCorpus, PositionCountsMatchTheReference) {
    for (const auto& name : testing::corpus_files_of("glb")) {
        const Json& reference = testing::corpus_reference()["files"][name]["gltf"];
        const std::string content = testing::corpus_file(name);
        const GlbDocument glb = read_glb(content);
        for (const auto& mesh : reference["meshes"]) {
            const auto m = mesh["index"].get<std::size_t>();
            for (std::size_t p = 0; p < mesh["primitives"].size(); ++p) {
                const Json& position = glb.document["meshes"][m]["primitives"][p]["attributes"]["POSITION"];
                const AccessorRows rows = read_accessor(glb.document, glb.binary, position.get<std::int64_t>());
                EXPECT_EQ(rows.size(), mesh["primitives"][p]["position_count"].get<std::size_t>()) << name;
                EXPECT_EQ(rows.width, 3u);
            }
        }
    }
}

}  // namespace
}  // namespace zelvo::formats
