/*
 * Tests the binary FBX reader `read_binary` and the helpers that query its output: `object_name`,
 * `connections`, `properties70`, `array_values` and `as_text`. Most tests build files with the
 * `fbx::` test builders, parse them, and compare the resulting tree of `FbxNode` records, or the
 * exact error message, with what was written. Hostile inputs check that nesting depth, property
 * counts, record end offsets and declared array sizes are bounded by the file itself. The corpus
 * tests parse real files and compare object counts, mesh array lengths and global settings with a
 * JSON reference.
 */
#include "formats/fbx_document.hpp"

#include "formats/corpus.hpp"
#include "formats/error_of.hpp"
#include "formats/hostile_models.hpp"
#include "formats/model_builders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

namespace zelvo::formats {
namespace {

using testing::error_of;
using testing::NO_ERROR;
namespace fbx = testing::fbx;

// Eleven bytes: "Hips", a zero byte, 0x01, then "Model". The explicit length keeps the embedded
// zero, which the plain C-string constructor would stop at. The ObjectName cases expect
// `object_name` to turn it into "Hips".
const std::string OBJECT_NAME = std::string("Hips\0\x01Model", 11);

// Builds three top-level records, Header, Objects and Arrays, that together use every scalar
// property type, raw bytes, and both plain and zlib-encoded arrays.
std::vector<fbx::Node> sample_tree() {
    // Laid out like a Properties70 entry: name, type, label and flags, followed by the values.
    const fbx::Node translation{"P",
                                {fbx::S("Lcl Translation"), fbx::S("Lcl Translation"), fbx::S(""), fbx::S("A"),
                                 fbx::D(1.5), fbx::D(-2.0), fbx::D(0.0)},
                                {}};
    // Read back, Y(-3) becomes an int64 and F(0.5f) becomes the double 0.5, as checked below; 0.5
    // is exact in float, so the comparison holds.
    const fbx::Node flags{
        "Flags", {fbx::C(true), fbx::C(false), fbx::Y(-3), fbx::F(0.5f), fbx::R(std::string_view("raw\0bytes", 9))}, {}};
    const fbx::Node model{"Model",
                          {fbx::L(42), fbx::S(OBJECT_NAME), fbx::S("LimbNode")},
                          {fbx::Node{"Properties70", {}, {translation}}, flags}};
    // Raw is an uncompressed int32 array; Packed and Doubles are zlib-encoded.
    const fbx::Node arrays{"Arrays",
                           {},
                           {fbx::Node{"Raw", {fbx::int32_array({0, 1, -3})}, {}},
                            fbx::Node{"Packed", {fbx::int32_array({4, 5, 6, -8}, fbx::Encoding::zlib)}, {}},
                            fbx::Node{"Doubles",
                                      {fbx::array('d', testing::le_array<double>({0.25, -1.0}), fbx::Encoding::zlib)},
                                      {}}}};
    return {fbx::Node{"Header", {fbx::I(1003)}, {}}, fbx::Node{"Objects", {}, {model}}, arrays};
}

TEST(ReadBinary, ReadsTheTreeInBothHeaderWidths) {
    // The versions sit on both sides of 7500. From 7500 on, record headers use 64-bit fields (25
    // bytes) instead of 32-bit ones (13 bytes).
    for (const std::uint32_t version : {7400u, 7499u, 7500u, 7700u}) {
        const std::vector<FbxNode> tree = read_binary(fbx::write(sample_tree(), version));
        ASSERT_EQ(tree.size(), 3u) << version;
        EXPECT_EQ(tree[0].name, "Header");
        EXPECT_EQ(tree[0].properties, std::vector<FbxValue>{std::int64_t{1003}});

        const FbxNode& model = tree[1].children.at(0);
        EXPECT_EQ(model.properties[0], FbxValue{std::int64_t{42}});
        // Zero bytes stay in text properties.
        EXPECT_EQ(model.properties[1], FbxValue{OBJECT_NAME});
        // `child` returns a pointer to a child record with the given name, or null when none
        // matches, as the "Missing" check shows.
        const FbxNode* flags = model.child("Flags");
        ASSERT_NE(flags, nullptr);
        EXPECT_EQ(flags->properties, (std::vector<FbxValue>{true, false, std::int64_t{-3}, 0.5,
                                                             FbxBytes{std::string("raw\0bytes", 9)}}));
        EXPECT_EQ(model.child("Missing"), nullptr);

        const FbxNode& arrays = tree[2];
        EXPECT_THAT(array_values<std::int32_t>(arrays, "Raw"), ::testing::ElementsAre(0, 1, -3));
        EXPECT_THAT(array_values<std::int32_t>(arrays, "Packed"), ::testing::ElementsAre(4, 5, 6, -8));
        // Each double is 8 bytes, so reading the array as int64 gives the same element count, and
        // each element holds the double's bit pattern.
        EXPECT_THAT(array_values<std::int64_t>(arrays, "Doubles"),
                    ::testing::ElementsAre(std::bit_cast<std::int64_t>(0.25), std::bit_cast<std::int64_t>(-1.0)));
    }
}

TEST(ReadBinary, SameTreeFromNarrowAndWideHeaders) {
    const auto narrow = read_binary(fbx::write(sample_tree(), 7499));
    const auto wide = read_binary(fbx::write(sample_tree(), 7500));
    // A lambda cannot name itself, so it is stored in a `std::function` to let it recurse into
    // children.
    const std::function<void(const FbxNode&, const FbxNode&)> same = [&](const FbxNode& a, const FbxNode& b) {
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.properties, b.properties);
        ASSERT_EQ(a.children.size(), b.children.size());
        for (std::size_t i = 0; i < a.children.size(); ++i) same(a.children[i], b.children[i]);
    };
    ASSERT_EQ(narrow.size(), wide.size());
    for (std::size_t i = 0; i < narrow.size(); ++i) same(narrow[i], wide[i]);
}

TEST(ReadBinary, RecordBoundaries) {
    // A record without nested records may end right after its properties, with no null record; the
    // top-level list may end with the data instead of a null record.
    std::string content = fbx::file_start(7400);
    const std::string props = fbx::I(7) + fbx::S("x");
    // 13 header bytes (the 7400 width), 1 name byte, then the properties, so the end offset points
    // just past the properties and the file stops there.
    const std::size_t end = content.size() + 13 + 1 + props.size();
    // As used here, `record_header` takes the version, end offset, property count, property byte
    // length and name length.
    content += fbx::record_header(7400, end, 2, props.size(), 1) + "A" + props;
    auto tree = read_binary(content);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_TRUE(tree[0].children.empty());
    EXPECT_EQ(tree[0].properties.size(), 2u);

    // Nested records end with a null record that is not a child; reading resumes at the end offset even
    // when the properties ran past it.
    tree = read_binary(fbx::write({{"Parent", {}, {{"Child", {fbx::I(1)}, {}}}}, {"Next", {}, {}}}));
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].children.size(), 1u);
    EXPECT_EQ(tree[1].name, "Next");

    // A record whose end offset lies before its own properties' end: the position goes to the offset.
    std::string overlapping = fbx::file_start(7400);
    const std::string payload = fbx::S("abc");
    // The end offset lands one byte into the S property. The text is still read whole as "abc".
    const std::size_t short_end = overlapping.size() + 13 + 1 + 1;
    overlapping += fbx::record_header(7400, short_end, 1, payload.size(), 1) + "Q" + payload;
    const auto short_tree = read_binary(overlapping);
    EXPECT_EQ(short_tree.at(0).properties.at(0), FbxValue{std::string("abc")});
}

TEST(ReadBinary, Failures) {
    const std::string start = fbx::file_start(7400);
    // Makes a file holding one record named "N" with the given end offset and property bytes.
    const auto record = [&](std::uint64_t end_offset, std::string properties, std::uint64_t count = 1) {
        return start + fbx::record_header(7400, end_offset, count, properties.size(), 1) + "N" + properties;
    };
    // Offset just past the 13-byte record header; one more byte covers the name.
    const std::size_t after_header = start.size() + 13;
    // Sets the end offset exactly at the property's end, so only the property's own contents can
    // cause the failure.
    const auto with_property = [&](const std::string& property) {
        return record(after_header + 1 + property.size(), property);
    };
    struct Case {
        const char* label;
        std::string content;
        std::string message;
    };
    // `start` cut to 26 bytes leaves the version incomplete, and cut to 23 bytes leaves only the
    // magic. An end offset equal to `after_header` falls before the name byte. The short cases
    // give a scalar, double or length 2 bytes where 4 are needed. The array header is three uint32
    // fields (count, encoding, byte length), so 11 bytes is one short. Unknown type bytes are
    // quoted the way a bytes literal is written: printable characters as they are, \t \n \r and
    // backslash escaped, other bytes as lowercase \xNN. A single quote switches the delimiters to
    // double quotes, and when the data ends before the type byte the message shows b''.
    const Case cases[] = {
        {"no version", start.substr(0, 26), "Truncated binary FBX header."},
        {"nothing after the magic", start.substr(0, 23), "Truncated binary FBX header."},
        {"end offset at the header end", record(after_header, ""), "Invalid binary FBX node offset."},
        {"end offset beyond the file", record(after_header + 100, fbx::I(1)), "Invalid binary FBX node offset."},
        {"short scalar", record(after_header + 4, "I\x01\x02"), "Truncated binary FBX property."},
        {"short double", record(after_header + 4, "D\x01\x02"), "Truncated binary FBX property."},
        {"short text length", record(after_header + 4, "S\x01\x02"), "Truncated binary FBX property length."},
        {"short array header", record(after_header + 4, fbx::tagged('i', std::string(11, '\0'))), "Truncated binary FBX array header."},
        {"corrupt stream", with_property(fbx::tagged('i', testing::le<std::uint32_t>(2) + testing::le<std::uint32_t>(1) +
                                                        testing::le<std::uint32_t>(8) + "notzlib!")),
         "Invalid compressed FBX array."},
        {"incomplete stream", with_property(fbx::array('i', std::string(400, '\x05'), fbx::Encoding::zlib).substr(0, 20)),
         "Invalid compressed FBX array."},
        {"encoding 2", with_property(fbx::tagged('i', testing::le<std::uint32_t>(1) + testing::le<std::uint32_t>(2) +
                                                    testing::le<std::uint32_t>(4) + "abcd")),
         "Unsupported FBX array encoding."},
        {"type Z", with_property("Z"), "Unsupported FBX property type: b'Z'"},
        {"type BEL", with_property("\x07"), "Unsupported FBX property type: b'\\x07'"},
        {"type high byte", with_property("\xE9"), "Unsupported FBX property type: b'\\xe9'"},
        {"type tab", with_property("\t"), "Unsupported FBX property type: b'\\t'"},
        {"type newline", with_property("\n"), "Unsupported FBX property type: b'\\n'"},
        {"type return", with_property("\r"), "Unsupported FBX property type: b'\\r'"},
        {"type backslash", with_property("\\"), "Unsupported FBX property type: b'\\\\'"},
        {"type quote", with_property("'"), "Unsupported FBX property type: b\"'\""},
        {"type double quote", with_property("\""), "Unsupported FBX property type: b'\"'"},
        {"type zero byte", with_property(std::string(1, '\0')), "Unsupported FBX property type: b'\\x00'"},
        {"data ended", record(after_header + 1, "", 1), "Unsupported FBX property type: b''"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_binary(c.content); }), c.message) << c.label;
}

TEST(ReadBinary, AnyNonZeroBooleanByteIsTrue) {
    // Covers zero, small values, a printable letter and 0xFF; only the zero byte reads as false.
    for (const char byte : {'\0', '\1', '\2', 'T', '\xFF'}) {
        const auto tree = read_binary(fbx::write({{"N", {fbx::tagged('C', std::string(1, byte))}, {}}}));
        EXPECT_EQ(tree.at(0).properties.at(0), FbxValue{byte != '\0'}) << int{static_cast<unsigned char>(byte)};
    }
}

// Each of these once made the reader take memory or time far beyond the file's size.
TEST(ReadBinary, HostileFilesAreRefusedWithinTheirSize) {
    // Writes a parent P and a child C directly after it, each with no properties and its own end
    // offset relative to `start`. The file is padded with zero bytes up to the larger offset, so
    // both offsets lie inside it.
    const auto past_parent = [](std::uint64_t parent_end, std::uint64_t child_end) {
        std::string content = fbx::file_start(7400);
        const std::size_t start = content.size();
        content += fbx::record_header(7400, start + parent_end, 0, 0, 1) + "P";
        content += fbx::record_header(7400, start + child_end, 0, 0, 1) + "C";
        content.resize(start + std::max(parent_end, child_end), '\0');
        return content;
    };
    struct Case {
        const char* label;
        std::string content;
        std::string message;
    };
    // An equal end is allowed, while one byte further is refused. The helper-built cases must fail
    // with an error instead of using time or memory beyond the file's size.
    const Case cases[] = {
        {"child ends at its parent's end", past_parent(40, 40), NO_ERROR},
        {"child ends one byte past its parent", past_parent(40, 41), "Binary FBX record ends past its parent's end."},
        {"children past their parents, doubling", testing::hostile::fbx_children_past_parent(24),
         "Binary FBX record ends past its parent's end."},
        {"texts taking the rest of the file", testing::hostile::fbx_overlapping_text(16000),
         "Binary FBX properties claim more bytes than the file holds."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_binary(c.content); }), c.message) << c.label;

    // Each stream gives back the buffer its declared count asked for.
    const auto padded = read_binary(testing::hostile::fbx_padded_streams(1000));
    ASSERT_EQ(padded.size(), 1000u);
    for (const auto& record : padded) {
        const auto& bytes = std::get<FbxBytes>(record.properties.at(0)).bytes;
        EXPECT_TRUE(bytes.empty());
        // An empty result whose capacity is under 64 shows that storage was not sized from the
        // declared count.
        EXPECT_LT(bytes.capacity(), 64u);
    }
}

// Invalid UTF-8 in names and text becomes U+FFFD (EF BF BD). The truncated sequence E2 82 turns
// into a single replacement character, and a zero byte in text is kept.
TEST(ReadBinary, TextAndNamesDecodeWithReplacement) {
    const auto tree = read_binary(fbx::write({{"Bad\xFFName", {fbx::S("a\xE2\x82z"), fbx::S(std::string("\0", 1))}, {}}}));
    EXPECT_EQ(tree.at(0).name, "Bad\xEF\xBF\xBDName");
    EXPECT_EQ(tree.at(0).properties.at(0), FbxValue{std::string("a\xEF\xBF\xBDz")});
    EXPECT_EQ(tree.at(0).properties.at(1), FbxValue{std::string("\0", 1)});
}

TEST(ReadBinary, CompressedArraysTrustTheStreamNotTheCount) {
    const std::string elements = testing::le_array<std::int32_t>({1, 2, 3, 4, 5, 6});
    // The count ranges from 0 to the largest uint32, and the inflated six elements are returned
    // every time.
    for (const std::uint32_t count : {0u, 2u, 6u, 100u, 0xFFFFFFFFu}) {
        const auto tree =
            read_binary(fbx::write({{"A", {}, {{"V", {fbx::array('i', elements, fbx::Encoding::zlib, count)}, {}}}}}));
        EXPECT_THAT(array_values<std::int32_t>(tree.at(0), "V"), ::testing::ElementsAre(1, 2, 3, 4, 5, 6)) << count;
    }
    // A stream that inflates far beyond its declared count still reads whole.
    const std::string zeros(1 << 20, '\0');
    // A 'c' array of 1 MiB of zeros declared with count 1 comes back as FbxBytes of the full
    // inflated size.
    const auto big = read_binary(fbx::write({{"A", {}, {{"V", {fbx::array('c', zeros, fbx::Encoding::zlib, 1)}, {}}}}}));
    EXPECT_EQ(std::get<FbxBytes>(big.at(0).child("V")->properties.at(0)).bytes.size(), zeros.size());
    // Uncompressed bytes after the stream are ignored.
    const std::string stream = testing::zlib_compress(elements) + "trailing";
    // The declared byte length covers both the zlib stream and the word "trailing"; the six
    // elements come from the stream alone.
    const std::string trailing =
        fbx::tagged('i', testing::le<std::uint32_t>(6) + testing::le<std::uint32_t>(1) +
                             testing::le<std::uint32_t>(static_cast<std::uint32_t>(stream.size())) + stream);
    const auto with_tail = read_binary(fbx::write({{"A", {}, {{"V", {trailing}, {}}}}}));
    EXPECT_EQ(array_values<std::int32_t>(with_tail.at(0), "V").size(), 6u);
}

TEST(ReadBinary, NestingDepthIsBounded) {
    // Wraps a Leaf in depth-1 Level records, so nested(d) yields exactly d levels of records.
    const auto nested = [](int depth) {
        fbx::Node node{"Leaf", {fbx::I(1)}, {}};
        for (int d = 1; d < depth; ++d) node = fbx::Node{"Level", {}, {node}};
        return fbx::write({node});
    };
    // MAX_FBX_DEPTH levels are accepted; one more is refused.
    EXPECT_EQ(error_of([&] { read_binary(nested(MAX_FBX_DEPTH)); }), NO_ERROR);
    EXPECT_EQ(error_of([&] { read_binary(nested(MAX_FBX_DEPTH + 1)); }), "Binary FBX records are nested too deeply.");
}

TEST(ReadBinary, PropertyCountIsBounded) {
    std::string content = fbx::file_start(7500);
    // A 25-byte header at version 7500, a 1-byte name, and 2 bytes for C(true): the tag and a
    // single byte.
    const std::size_t end = content.size() + 25 + 1 + 2;
    // The count is checked before any property is read.
    content += fbx::record_header(7500, end, MAX_FBX_PROPERTIES + 1, 2, 1) + "N" + fbx::C(true);
    EXPECT_EQ(error_of([&] { read_binary(content); }), "Binary FBX record has too many properties.");
    // A huge count within the bound fails at the end of the data rather than reserving for it.
    std::string claimed = fbx::file_start(7500);
    claimed += fbx::record_header(7500, end, MAX_FBX_PROPERTIES, 2, 1) + "N" + fbx::C(true);
    // A count of exactly MAX_FBX_PROPERTIES passes the check. One C is read, then the data ends
    // and the reader reports the missing type byte.
    EXPECT_EQ(error_of([&] { read_binary(claimed); }), "Unsupported FBX property type: b''");
}

// --- queries ---------------------------------------------------------------------------------------

FbxNode node(std::string name, std::vector<FbxValue> properties, std::vector<FbxNode> children = {}) {
    // Brace-initialises FbxNode in field order: name, properties, children.
    return {std::move(name), std::move(properties), std::move(children)};
}

TEST(FbxQueries, ObjectName) {
    struct Case {
        std::vector<FbxValue> properties;
        std::string expected;
    };
    // The name comes from the second property. The binary separator keeps the part before it.
    // Otherwise the text after the first "::" is kept, so "A::B::C" gives "B::C" and "Geometry::"
    // gives "". Text with no separator is returned whole. A bytes value or a missing second
    // property gives "".
    const Case cases[] = {
        {{std::int64_t{1}, OBJECT_NAME}, "Hips"},
        {{std::int64_t{1}, std::string("Model::Hips")}, "Hips"},
        {{std::int64_t{1}, std::string("A::B::C")}, "B::C"},
        {{std::int64_t{1}, std::string("Geometry::")}, ""},
        {{std::int64_t{1}, std::string("NoSeparator")}, "NoSeparator"},
        {{std::int64_t{1}, FbxBytes{"Hips"}}, ""},
        {{std::int64_t{1}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(object_name(node("Model", c.properties)), c.expected);
}

TEST(FbxQueries, Connections) {
    const FbxNode record = node("Connections", {},
                                {node("C", {std::string("OO"), std::int64_t{1}, std::int64_t{2}}),
                                 node("C", {std::string("OP"), std::int64_t{3}, std::int64_t{4}, std::string("DiffuseColor")}),
                                 node("C", {std::string("OO"), true, std::int64_t{2}}),
                                 node("C", {std::string("OO"), std::int64_t{1}, 2.0}),
                                 node("C", {std::string("OO"), std::int64_t{1}}),
                                 node("X", {std::string("OO"), std::int64_t{5}, std::int64_t{6}}),
                                 node("C", {FbxBytes{"OO"}, std::int64_t{7}, std::int64_t{8}, std::int64_t{9}})});
    // Only "C" records with a kind and two int64 ids are kept, so the bool id, the double id, the
    // two-property record and the "X" record are dropped. A bytes kind and an int64 channel are
    // turned into text through the same form `as_text` gives: "b'OO'" and "9".
    EXPECT_THAT(connections(&record), ::testing::ElementsAre(FbxConnection{"OO", 1, 2, ""},
                                                             FbxConnection{"OP", 3, 4, "DiffuseColor"},
                                                             FbxConnection{"b'OO'", 7, 8, "9"}));
    // A null record, such as a missing Connections section, gives an empty list.
    EXPECT_TRUE(connections(nullptr).empty());
}

TEST(FbxQueries, Properties70) {
    // Builds a P entry with the four leading fields (name, type, label, flags), followed by the
    // values.
    const auto p = [](std::string name, std::vector<FbxValue> values) {
        std::vector<FbxValue> properties{std::move(name), std::string("type"), std::string("label"), std::string("A")};
        properties.insert(properties.end(), values.begin(), values.end());
        return node("P", properties);
    };
    const FbxNode model = node("Model", {}, {node("Properties70", {}, {p("Lcl Rotation", {1.0, 2.0, 3.0}),
                                                                      p("Lcl Rotation", {4.0}),
                                                                      node("P", {std::string("Short"), std::string("t"), std::string("l"), std::string("")}),
                                                                      p("Flag", {true})})});
    const auto props = properties70(model);
    // "Short" has no values after its four fields and is left out, so only two names remain; for
    // the repeated "Lcl Rotation" the later entry wins.
    EXPECT_EQ(props.size(), 2u);
    EXPECT_EQ(props.at("Lcl Rotation"), std::vector<FbxValue>{4.0});
    EXPECT_EQ(props.at("Flag"), std::vector<FbxValue>{true});

    const FbxNode old = node("Model", {}, {node("Properties60", {}, {p("UpAxis", {std::int64_t{1}})})});
    // A Properties60 section is read the same way when no Properties70 is present.
    EXPECT_EQ(properties70(old).at("UpAxis"), std::vector<FbxValue>{std::int64_t{1}});
    EXPECT_TRUE(properties70(node("Model", {})).empty());
}

TEST(FbxQueries, ArrayValues) {
    const FbxNode geometry = node("Geometry", {}, {node("Ten", {FbxBytes{std::string(10, '\0')}}),
                                                   node("Text", {std::string("abcd")}),
                                                   node("Empty", {}),
                                                   node("Floats", {FbxBytes{testing::le_array<float>({0.1f, -2.5f})}})});
    // Ten bytes is a multiple of neither 4 nor 8, so the int32 and int64 reads both fail.
    EXPECT_EQ(error_of([&] { array_values<std::int32_t>(geometry, "Ten"); }), "FBX array \"Ten\" has an invalid byte length.");
    EXPECT_EQ(error_of([&] { array_values<std::int64_t>(geometry, "Ten"); }), "FBX array \"Ten\" has an invalid byte length.");
    EXPECT_TRUE(array_values<std::int32_t>(geometry, "Missing").empty());
    // A text property, no property at all, or no child by that name each give an empty result
    // instead of an error.
    EXPECT_TRUE(array_values<std::int32_t>(geometry, "Text").empty());
    EXPECT_TRUE(array_values<std::int32_t>(geometry, "Empty").empty());
    // Floats are widened to double, so 0.1f compares against its own double value, not against
    // 0.1.
    EXPECT_THAT(array_values<float>(geometry, "Floats"), ::testing::ElementsAre(static_cast<double>(0.1f), -2.5));
}

TEST(FbxQueries, ValuesAsText) {
    EXPECT_EQ(as_text(FbxValue{std::int64_t{-12}}), "-12");
    EXPECT_EQ(as_text(FbxValue{true}), "True");
    EXPECT_EQ(as_text(FbxValue{false}), "False");
    // Whole-valued doubles keep a ".0", large ones switch to exponent form, and NaN and infinity
    // are written as "nan" and "-inf".
    EXPECT_EQ(as_text(FbxValue{100.0}), "100.0");
    EXPECT_EQ(as_text(FbxValue{1e16}), "1e+16");
    EXPECT_EQ(as_text(FbxValue{std::nan("")}), "nan");
    EXPECT_EQ(as_text(FbxValue{-INFINITY}), "-inf");
    EXPECT_EQ(as_text(FbxValue{std::string("text")}), "text");
    // The bytes contain a single quote but no double quote, so double quotes delimit them; 0x01
    // and the backslash are escaped.
    EXPECT_EQ(as_text(FbxValue{FbxBytes{std::string("a'\x01\\", 4)}}), "b\"a'\\x01\\\\\"");
    // With both quote kinds present, single quotes delimit the bytes and the inner single quote is
    // escaped.
    EXPECT_EQ(as_text(FbxValue{FbxBytes{"'\""}}), "b'\\'\"'");
}

// --- corpus ----------------------------------------------------------------------------------------

const FbxNode* top_level(const std::vector<FbxNode>& records, std::string_view name) {
    // Returns the first top-level record with the given name, or null if there is none.
    for (const auto& r : records)
        if (r.name == name) return &r;
    return nullptr;
}

TEST(ReadBinaryCorpus, ObjectsAndSettingsMatchTheReference) {
    for (const auto& name : testing::corpus_files_of("fbx-binary")) {
        const Json& reference = testing::corpus_reference()["files"][name]["fbx"];
        // Skipped files are not checked at all.
        if (reference.contains("failed")) continue;  // the reference parser could not read it
        const auto records = read_binary(testing::corpus_file(name));

        // Objects by class and kind, as "Geometry:Mesh".
        std::map<std::string, int> counts;
        const FbxNode* objects = top_level(records, "Objects");
        ASSERT_NE(objects, nullptr) << name;
        for (const auto& object : objects->children) {
            // The kind is the third property when it is text; a missing, non-text or empty kind
            // leaves the class name alone as the key.
            const auto* kind = object.properties.size() >= 3 ? std::get_if<std::string>(&object.properties[2]) : nullptr;
            ++counts[kind && !kind->empty() ? object.name + ":" + *kind : object.name];
        }
        // `counts[key]` inserts zero for a key the reader never produced, so a missing class fails
        // the comparison as a count of 0.
        for (const auto& [key, expected] : reference["object_counts"].items())
            EXPECT_EQ(counts[key], expected.get<int>()) << name << " " << key;

        // Polygon index arrays (many of them zlib-compressed) have the reference lengths.
        std::size_t g = 0;
        for (const auto& object : objects->children) {
            if (object.name != "Geometry") continue;
            // `at(2)` throws if a Geometry record has fewer than three properties.
            const auto* kind = std::get_if<std::string>(&object.properties.at(2));
            if (!kind || *kind != "Mesh") continue;
            // Meshes are matched to reference geometries by their order in the file; `at` throws
            // if the reference lists fewer.
            const Json& geometry = reference["geometries"].at(g++);
            EXPECT_EQ(array_values<std::int32_t>(object, "PolygonVertexIndex").size(),
                      geometry["polygon_vertex_indices"].get<std::size_t>()) << name;
            // Vertices are stored as doubles; read as 64-bit integers they give the same element count.
            EXPECT_EQ(array_values<std::int64_t>(object, "Vertices").size() / 3,
                      geometry["control_points"].get<std::size_t>()) << name;
        }

        // GlobalSettings values the reference lists.
        const FbxNode* settings = top_level(records, "GlobalSettings");
        ASSERT_NE(settings, nullptr) << name;
        const auto properties = properties70(*settings);
        for (const auto& [key, expected] : reference["global_settings"].items()) {
            // `at` throws if the reader did not produce a setting the reference lists.
            const auto& values = properties.at(key);
            ASSERT_FALSE(values.empty()) << name << " " << key;
            // Only int64 and double values compare numerically; any other type yields NaN, which
            // makes EXPECT_DOUBLE_EQ fail.
            const double actual = std::visit(
                [](const auto& v) -> double {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) return static_cast<double>(v);
                    else return std::nan("");
                },
                values.front());
            EXPECT_DOUBLE_EQ(actual, expected.get<double>()) << name << " " << key;
        }
    }
}

TEST(ReadBinaryCorpus, ConnectionsAndNames) {
    const auto records = read_binary(testing::corpus_file("monkey_embedded_texture.fbx"));
    // `connections` takes the pointer as is, so a file without a Connections record gives an empty
    // list and fails the ASSERT below.
    const auto links = connections(top_level(records, "Connections"));
    const auto diffuse = std::find_if(links.begin(), links.end(), [](const FbxConnection& c) { return c.channel == "DiffuseColor"; });
    ASSERT_NE(diffuse, links.end());
    EXPECT_EQ(diffuse->kind, "OP");
    std::vector<std::string> geometry_names;
    // The Objects record is dereferenced without a null check; this file is expected to have one.
    for (const auto& object : top_level(records, "Objects")->children)
        if (object.name == "Geometry") geometry_names.push_back(object_name(object));
    // Exactly one Geometry is expected, with "Suzanne" left after `object_name` strips the class
    // part.
    EXPECT_THAT(geometry_names, ::testing::ElementsAre("Suzanne"));
}

}  // namespace
}  // namespace zelvo::formats
