/*
 * Tests mesh_triangle_counts on glTF, GLB, binary FBX, ASCII FBX and OBJ text, then
 * validate_mesh_triangle_limit, which applies the 20,000-triangle rule to those counts. Most tests
 * are tables: each row goes through the counter and is compared whole with its expected counts, or
 * with the text error_of catches. The corpus tests check real files against figures in
 * corpus_reference(). The limit tests build GLB and glTF documents whose index counts fall on
 * either side of the limit and read the refusal through refusal_of.
 */
#include "formats/mesh_validation.hpp"

#include "formats/corpus.hpp"
#include "formats/error_of.hpp"
#include "formats/fbx_document.hpp"
#include "formats/glb_document.hpp"
#include "formats/model_builders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace zelvo::formats {
namespace {

using testing::error_of;
using testing::NO_ERROR;
namespace fbx = testing::fbx;

using Counts = std::vector<MeshTriangleCount>;

// A text model and the counts it gives.
struct TextCase {
    // The label is streamed after each expectation so a failing row names itself; expected is
    // compared with ==, so names, order and counts must all match.
    const char* label;
    std::string text;
    Counts expected;
};

// Only the format and the content change between callers; every other ModelFile field stays fixed.
ModelFile model(ModelFormat format, std::string content) {
    return ModelFile{"model", format, "", std::move(content), {}, std::nullopt};
}

// Always reads the text as ModelFormat::gltf; GLB bytes have to go through mesh_triangle_counts
// directly.
Counts gltf_counts(const std::string& json) {
    return mesh_triangle_counts(ModelFormat::gltf, json);
}

// --- glTF ------------------------------------------------------------------------------------------

// A document with one mesh whose single primitive is `primitive`, over `accessors`.
std::string one_primitive(const std::string& primitive, const std::string& accessors = R"([{"count": 9}])") {
    // The default accessor count of 9 gives 9 / 3 = 3 triangles in triangle mode, which is why
    // most rows below expect 3.
    return R"({"accessors": )" + accessors + R"(, "meshes": [{"name": "M", "primitives": [)" + primitive + "]}]}";
}

// Worked figures: a count of 11 rounds down to 3; a strip gives count - 2, so 3 gives 1 and 1
// gives 0 rather than -1; a fan of 8 gives 6; the text mode " 6 " is read as a fan over 9 indices,
// giving 7; mode 4.9 counts as triangles; 60003 / 3 gives 20001.
TEST(GltfCounts, ModesAndAccessors) {
    struct Case {
        const char* label;
        std::string document;
        std::int64_t triangles;
    };
    const Case cases[] = {
        {"indexed triangles", one_primitive(R"({"indices": 0, "mode": 4})"), 3},
        {"default mode", one_primitive(R"({"indices": 0})"), 3},
        {"count rounds down", one_primitive(R"({"indices": 0})", R"([{"count": 11}])"), 3},
        {"POSITION without indices", one_primitive(R"({"attributes": {"POSITION": 0}})"), 3},
        {"POSITION when indices is null", one_primitive(R"({"indices": null, "attributes": {"POSITION": 0}})"), 3},
        {"indices win over POSITION", one_primitive(R"({"indices": 1, "attributes": {"POSITION": 0}})", R"([{"count": 9}, {"count": 30}])"), 10},
        {"strip of 3", one_primitive(R"({"indices": 0, "mode": 5})", R"([{"count": 3}])"), 1},
        {"strip of 1", one_primitive(R"({"indices": 0, "mode": 5})", R"([{"count": 1}])"), 0},
        {"fan of 8", one_primitive(R"({"indices": 0, "mode": 6})", R"([{"count": 8}])"), 6},
        {"points", one_primitive(R"({"indices": 0, "mode": 0})"), 0},
        {"line strip", one_primitive(R"({"indices": 0, "mode": 3})"), 0},
        {"unknown mode", one_primitive(R"({"indices": 0, "mode": 99})"), 0},
        {"mode as text", one_primitive(R"({"indices": 0, "mode": " 6 "})"), 7},
        {"mode with a fraction", one_primitive(R"({"indices": 0, "mode": 4.9})"), 3},
        {"index as text", one_primitive(R"({"indices": "0"})"), 3},
        {"index with a fraction", one_primitive(R"({"indices": 0.5})"), 3},
        {"count as text", one_primitive(R"({"indices": 0})", R"([{"count": "12"}])"), 4},
        {"count 60,003", one_primitive(R"({"indices": 0})", R"([{"count": 60003}])"), 20001},
    };
    // Every row has a single mesh named "M", so the whole result must be that one entry.
    for (const auto& c : cases)
        EXPECT_THAT(gltf_counts(c.document), ::testing::ElementsAre(MeshTriangleCount{"M", c.triangles})) << c.label;

    // A mesh sums its primitives; a mesh without primitives still gets an entry.
    const auto sums = gltf_counts(R"({"accessors": [{"count": 3}, {"count": 6}],
        "meshes": [{"primitives": [{"indices": 0}, {"indices": 1}, {"indices": 1, "mode": 1}]}, {}]})");
    // Mesh 1 sums 3 / 3 + 6 / 3 = 3, and its mode-1 primitive adds nothing. The second mesh has no
    // primitives but still gets an entry. Both lack names, so they take "Mesh_" plus their 1-based
    // position.
    EXPECT_THAT(sums, ::testing::ElementsAre(MeshTriangleCount{"Mesh_1", 3}, MeshTriangleCount{"Mesh_2", 0}));
}

// Non-empty strings are kept as they are. An empty string, null, 0 or a missing name gives "Mesh_"
// plus the position. true, arrays and non-zero numbers are turned into text in the form the
// expectations show.
TEST(GltfCounts, Names) {
    const auto counts = gltf_counts(R"({"meshes": [{"name": "Body"}, {}, {"name": ""}, {"name": true}, {"name": 0},
        {"name": [1, "a", null]}, {"name": null}, {"name": 2.5}]})");
    std::vector<std::string> names;
    for (const auto& c : counts) names.push_back(c.name);
    EXPECT_THAT(names, ::testing::ElementsAre("Body", "Mesh_2", "Mesh_3", "True", "Mesh_5", "[1, 'a', None]", "Mesh_7", "2.5"));
}

// Each row checks the exact message, so the rows also fix the order of checks. For example, the
// count is checked before the mode, and a missing or non-numeric count gives the accessor message,
// while a non-object accessor or a negative count gives the count message.
TEST(GltfCounts, Failures) {
    struct Case {
        const char* label;
        std::string document;
        const char* message;
    };
    constexpr const char* ACCESSOR = "glTF primitive accessor metadata is invalid.";
    constexpr const char* COUNT = "glTF accessor count is invalid.";
    // MAX_JSON_DEPTH brackets inside the outer object go one level past the limit.
    const Case cases[] = {
        {"not UTF-8", "{\"meshes\": [], \"x\": \"\xFF\"}", "Invalid glTF JSON document."},
        {"not JSON", "{\"meshes\": [", "Invalid glTF JSON document."},
        {"NaN literal", "{\"a\": NaN}", "Invalid glTF JSON document."},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "Invalid glTF JSON document."},
        {"too deep", "{\"a\": " + std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']') + "}",
         "Invalid glTF JSON document."},
        {"array document", "[]", "glTF document must be a JSON object."},
        {"meshes object", R"({"meshes": {}})", "glTF mesh or accessor metadata is invalid."},
        {"accessors null", R"({"accessors": null})", "glTF mesh or accessor metadata is invalid."},
        {"mesh not object", R"({"meshes": [[]]})", "glTF mesh metadata is invalid."},
        {"primitives object", R"({"meshes": [{"primitives": {}}]})", "glTF mesh primitives must be an array."},
        {"primitive not object", R"({"meshes": [{"primitives": [3]}]})", "glTF primitive metadata is invalid."},
        {"no indices and no POSITION", one_primitive(R"({"attributes": {"NORMAL": 0}})"), ACCESSOR},
        {"POSITION null", one_primitive(R"({"attributes": {"POSITION": null}})"), ACCESSOR},
        {"attributes not an object", one_primitive(R"({"attributes": [0]})"), ACCESSOR},
        {"index past the end", one_primitive(R"({"indices": 1})"), ACCESSOR},
        {"negative index", one_primitive(R"({"indices": -1})"), ACCESSOR},
        {"index boolean", one_primitive(R"({"indices": true})"), ACCESSOR},
        {"count missing", one_primitive(R"({"indices": 0})", R"([{}])"), ACCESSOR},
        {"count text", one_primitive(R"({"indices": 0})", R"([{"count": "nine"}])"), ACCESSOR},
        {"accessor not object", one_primitive(R"({"indices": 0})", "[5]"), COUNT},
        {"negative count", one_primitive(R"({"indices": 0})", R"([{"count": -3}])"), COUNT},
        {"count fails before mode", one_primitive(R"({"indices": 0, "mode": 0})", R"([{"count": -3}])"), COUNT},
        {"mode null", one_primitive(R"({"indices": 0, "mode": null})"), "glTF primitive mode is invalid."},
        {"mode text", one_primitive(R"({"indices": 0, "mode": "TRIANGLES"})"), "glTF primitive mode is invalid."},
    };
    // error_of returns the text of whatever the lambda throws, so the comparison is on the message
    // alone.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { gltf_counts(c.document); }), c.message) << c.label;
}

// One leading byte-order mark is skipped, while the Failures table shows that two are refused.
TEST(GltfCounts, GlbAndByteOrderMark) {
    EXPECT_THAT(gltf_counts("\xEF\xBB\xBF" + one_primitive(R"({"indices": 0})")),
                ::testing::ElementsAre(MeshTriangleCount{"M", 3}));
    const std::string glb = testing::glb::write(one_primitive(R"({"indices": 0})"));
    EXPECT_THAT(mesh_triangle_counts(ModelFormat::glb, glb), ::testing::ElementsAre(MeshTriangleCount{"M", 3}));
    // 19 bytes is one short of the 12-byte GLB header plus the 8-byte header of its JSON chunk.
    EXPECT_EQ(error_of([&] { mesh_triangle_counts(ModelFormat::glb, glb.substr(0, 19)); }), "Invalid GLB header.");
}

// --- binary FBX ------------------------------------------------------------------------------------

fbx::Node geometry(std::string name, std::string kind, std::vector<fbx::Node> children) {
    // The three properties are an id, the name and the kind; the FBX tests show that only a "Mesh"
    // kind given as a string property is counted.
    return {"Geometry", {fbx::L(1), fbx::S(name), fbx::S(kind)}, std::move(children)};
}

// A negative index closes a polygon. For example, 0,1,2,-4 is a quad, which gives 2 triangles.
fbx::Node polygon_indexes(std::initializer_list<std::int32_t> indexes, fbx::Encoding encoding = fbx::Encoding::raw) {
    return {"PolygonVertexIndex", {fbx::int32_array(indexes, encoding)}, {}};
}

// Expected results: "Body" is cut at the NUL byte and gives quad 2 + triangle 1 = 3. The Shape
// kind, the record with only two properties and the raw-byte kind are all left out. The unnamed
// zlib array holds one open triangle, which still counts as 1. "Lines" has polygons of 2 and 1
// vertices, which give 0.
TEST(BinaryFbxCounts, MeshesNamesAndPolygons) {
    const std::vector<fbx::Node> objects = {
        {"Model", {fbx::L(9), fbx::S("Model::Body"), fbx::S("Mesh")}, {}},
        geometry(std::string("Body\0\x01Geometry", 14), "Mesh", {polygon_indexes({0, 1, 2, -4, 4, 5, -7})}),
        geometry("Geometry::Shape", "Shape", {polygon_indexes({0, 1, -3})}),
        {"Geometry", {fbx::L(2), fbx::S("Geometry::Short")}, {polygon_indexes({0, 1, -3})}},
        geometry("", "Mesh", {polygon_indexes({0, 1, 2}, fbx::Encoding::zlib)}),
        geometry("Geometry::NoIndexes", "Mesh", {}),
        geometry("Geometry::Lines", "Mesh", {polygon_indexes({0, -2, 3, -1, -5})}),
        {"Geometry", {fbx::L(3), fbx::S("Geometry::Bytes"), fbx::R("Mesh")}, {polygon_indexes({0, 1, -3})}},
    };
    // Versions 7400 and 7500 use different record-header widths, so both layouts must give the
    // same counts.
    for (const std::uint32_t version : {7400u, 7500u}) {
        const std::string content = fbx::write({{"Objects", {}, objects}}, version);
        EXPECT_THAT(mesh_triangle_counts(ModelFormat::fbx, content),
                    ::testing::ElementsAre(MeshTriangleCount{"Body", 3}, MeshTriangleCount{"Mesh_5", 1},
                                           MeshTriangleCount{"NoIndexes", 0}, MeshTriangleCount{"Lines", 0}))
            << version;
    }
    // A file without an Objects record yields no meshes rather than an error.
    EXPECT_TRUE(mesh_triangle_counts(ModelFormat::fbx, fbx::write({{"Definitions", {}, {}}})).empty());
    // An array of element type 'c' in place of int32 indexes must give the byte-length error, not
    // a count.
    const std::string bad_array = fbx::write(
        {{"Objects", {}, {geometry("G", "Mesh", {{"PolygonVertexIndex", {fbx::array('c', "abcdef")}, {}}})}}});
    EXPECT_EQ(error_of([&] { mesh_triangle_counts(ModelFormat::fbx, bad_array); }),
              "FBX array \"PolygonVertexIndex\" has an invalid byte length.");
}

// --- ASCII FBX -------------------------------------------------------------------------------------

Counts ascii_counts(const std::string& text) {
    return mesh_triangle_counts(ModelFormat::fbx, text);
}

// The declared *3 and *9 are not checked against the values that follow; the "long indexes" case
// below likewise declares *1 over three values.
std::string ascii_geometry(const std::string& name, const std::string& indexes) {
    return "\tGeometry: 140, \"Geometry::" + name + "\", \"Mesh\" {\n\t\tVertices: *3 {\n\t\t\ta: 0,0,0\n\t\t}\n"
           "\t\tPolygonVertexIndex: *9 {\n\t\t\ta: " + indexes + "\n\t\t}\n\t}\n";
}

// Unnamed heads are numbered by their position among all heads, so the third head is Mesh_3. A
// block uses the first PolygonVertexIndex after its head, so nested heads share one array. The
// text between "Geometry:" and the comma may be anything except empty. A polygon left open at the
// end still counts: 0,1,-3 gives 1 and then 4,5,6,7 gives 2, for 3 in all.
TEST(AsciiFbxCounts, HeadsBlocksAndIndexes) {
    const TextCase cases[] = {
        {"one mesh", "Objects: {\n" + ascii_geometry("Cube", "0,1,2,-4,4,5,-7") + "}\n", {{"Cube", 3}}},
        {"unnamed meshes count among heads", ascii_geometry("", "0,1,-3") + ascii_geometry("B", "0,1,2,-4") + ascii_geometry("", "0,1,-3"),
         {{"Mesh_1", 1}, {"B", 2}, {"Mesh_3", 1}}},
        {"no index array", "Geometry: 1, \"Geometry::A\", \"Mesh\" { Vertices: *0 { a: } }", {{"A", 0}}},
        {"heads inside an earlier block", "Geometry: 1,\n\"Geometry::A\", \"Mesh\" { Geometry: 2, \"Geometry::B\", \"Mesh\" { } }",
         {{"A", 0}, {"B", 0}}},
        {"a nested block shares the first array",
         "Geometry: 1, \"Geometry::A\", \"Mesh\" { Geometry: 2, \"Geometry::B\", \"Mesh\" { PolygonVertexIndex: *3 { a: 0,1,-3 } } }",
         {{"A", 1}, {"B", 1}}},
        {"an array after the block does not count",
         "Geometry: 1, \"Geometry::A\", \"Mesh\" { } PolygonVertexIndex: *3 { a: 0,1,-3 }", {{"A", 0}}},
        {"kind other than Mesh", "Geometry: 1, \"Geometry::A\", \"Shape\" { PolygonVertexIndex: *3 { a: 0,1,-3 } }", {}},
        {"the text before the comma may be a single space", "Geometry: , \"Geometry::A\", \"Mesh\" {}", {{"A", 0}}},
        {"nothing before the comma", "Geometry:, \"Geometry::A\", \"Mesh\" {}", {}},
        {"the text before the comma spans lines and braces", "Geometry:\n{x\n}\n\"q\", \"Geometry::A\", \"Mesh\"\n{}", {{"A", 0}}},
        {"the text before the comma may hold another head start",
         "Geometry: x Geometry: 1, \"Geometry::A\", \"Mesh\" {}", {{"A", 0}}},
        {"Unicode white space", "Geometry:\xE3\x80\x80" "1,\xE2\x80\xA8\"Geometry::A\",\xC2\x85\"Mesh\"\xE3\x80\x80{"
                                "PolygonVertexIndex:\xE3\x80\x80*3\xE3\x80\x80{\xE3\x80\x80" "a:\xE3\x80\x80" "0,1,-3}}",
         {{"A", 1}}},
        {"zero-width space is not white space", "Geometry: 1,\xE2\x80\x8B\"Geometry::A\", \"Mesh\" {}", {}},
        {"Unicode digits", "Geometry: 1, \"Geometry::A\", \"Mesh\" { PolygonVertexIndex: *\xD9\xA3 { a: \xD9\xA1,2,-\xD9\xA3 } }",
         {{"A", 1}}},
        {"tokens of a float", "Geometry: 1, \"Geometry::A\", \"Mesh\" { PolygonVertexIndex: *1 { a: 1.5e-3 } }", {{"A", 1}}},
        {"minus inside a token", "Geometry: 1, \"Geometry::A\", \"Mesh\" { PolygonVertexIndex: *1 { a: 1-2 } }", {{"A", 0}}},
        {"dangling minus", "Geometry: 1, \"Geometry::A\", \"Mesh\" { PolygonVertexIndex: *1 { a: 0 1 - 2 -x 3 } }", {{"A", 2}}},
        {"long indexes", "Geometry: 1, \"Geometry::A\", \"Mesh\" { PolygonVertexIndex: *1 { a: 99999999999,1,-99999999999 } }",
         {{"A", 1}}},
        {"open polygon at the end", "Geometry: 1, \"Geometry::A\", \"Mesh\" { PolygonVertexIndex: *1 { a: 0,1,-3,4,5,6,7 } }",
         {{"A", 3}}},
        {"index array needs its count", "Geometry: 1, \"Geometry::A\", \"Mesh\" { PolygonVertexIndex: * { a: 0,1,-3 } }", {{"A", 0}}},
        {"invalid UTF-8 in a name", "Geometry: 1, \"Geometry::A\xFF\", \"Mesh\" {}", {{"A\xEF\xBF\xBD", 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_counts(c.text), c.expected) << c.label;

    // Both rows leave a block's braces unbalanced at the end of the text, which gives the
    // truncation error rather than a partial count.
    EXPECT_EQ(error_of([] { ascii_counts("Geometry: 1, \"Geometry::A\", \"Mesh\" { { }"); }),
              "ASCII FBX geometry block is truncated.");
    EXPECT_EQ(error_of([] { ascii_counts("Geometry: 1, \"Geometry::A\", \"Mesh\" { } Geometry: 1, \"Geometry::B\", \"Mesh\" {"); }),
              "ASCII FBX geometry block is truncated.");
}

// The sizes are chosen so that any quadratic rescanning would show up as a timeout, not as a wrong
// answer.
TEST(AsciiFbxCounts, AdversarialInputStaysLinear) {
    // Many heads nested in one another, each sharing one long index array, and many head starts with
    // no comma after them: quadratic work would take minutes here.
    std::string nested;
    for (int i = 0; i < 20000; ++i) nested += "Geometry: 1, \"Geometry::N\", \"Mesh\" {";
    nested += "PolygonVertexIndex: *1 { a: ";
    for (int i = 0; i < 20000; ++i) nested += "0,1,-3,";
    nested.append(20001, '}');
    const auto counts = ascii_counts(nested);
    // All 20,000 nested heads read the one array of 20,000 closed triangles, so even the innermost
    // head gets the full count.
    ASSERT_EQ(counts.size(), 20000u);
    EXPECT_EQ(counts.back(), (MeshTriangleCount{"N", 20000}));

    std::string no_commas;
    // A head with no comma after it is never a mesh, however many there are.
    for (int i = 0; i < 100000; ++i) no_commas += "Geometry: x\"Geometry::";
    EXPECT_TRUE(ascii_counts(no_commas).empty());
    std::string open_arrays;
    for (int i = 0; i < 100000; ++i) open_arrays += "PolygonVertexIndex: *1 { a: ";
    // 100,000 unclosed arrays before a valid head must not hide it, and it comes out with count 0.
    EXPECT_TRUE(ascii_counts(open_arrays + "Geometry: 1, \"Geometry::A\", \"Mesh\" {}").size() == 1);
}

// --- OBJ -------------------------------------------------------------------------------------------

TEST(ObjCounts, ObjectsFacesAndLines) {
    // A face of n vertices gives n - 2 triangles, so a quad gives 2 and a pentagon 3. A trailing
    // backslash joins the next line. Objects without faces are dropped, while faces before any "o"
    // line form Mesh_1.
    const TextCase cases[] = {
        {"one quad", "v 0 0 0\nf 1 2 3 4\n", {{"Mesh_1", 2}}},
        {"continued face", "f 1 2 \\\n3 4\n", {{"Mesh_1", 2}}},
        {"continued face with CR LF", "f 1 2 \\\r\n3 4\r\n", {{"Mesh_1", 2}}},
        {"faces before the first object", "f 1 2 3\no Named\nf 1 2 3 4 5\n", {{"Mesh_1", 1}, {"Named", 3}}},
        {"objects without faces are left out", "o A\nf 1 2 3\no B\no C\nf 1 2 3 4\n", {{"A", 1}, {"C", 2}}},
        {"comments", "o Name # note\nf 1 2 3 # 4 5\n#f 1 2 3 4\n", {{"Name", 1}}},
        {"trimmed lines and names", "  o   Spaced Name  \n\t f 1 2 3 \n", {{"Spaced Name", 1}}},
        {"not faces", "f\t1 2 3\nfo 1 2 3\nf\nf 1 2\ng G\nusemtl M\n", {}},
        {"bare o", "o\nf 1 2 3\n", {{"Mesh_1", 1}}},
        {"Unicode space between vertices", "f 1\xE3\x80\x80" "2 3\n", {{"Mesh_1", 1}}},
        {"vertical tab, form feed and separators break lines", "f 1 2 3\vf 1 2 3\ff 1 2 3\x1c" "f 1 2 3\xE2\x80\xA8" "f 1 2 3",
         {{"Mesh_1", 5}}},
        {"a raw 0x85 byte is not a line break", "f 1 2 3\x85" "f 1 2 3\n", {{"Mesh_1", 4}}},
        {"CR alone ends a line", "o A\rf 1 2 3\ro B\rf 1 2 3\r", {{"A", 1}, {"B", 1}}},
        {"one pass joins lines", "f 1 2 3 \\\\\n4\n", {{"Mesh_1", 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(mesh_triangle_counts(ModelFormat::obj, c.text), c.expected) << c.label;
}

// --- the corpus --------------------------------------------------------------------------------------

TEST(MeshCountsCorpus, GltfAndGlbMatchTheReferenceExactly) {
    // Reference meshes with an empty name are given the same default the counter uses: "Mesh_"
    // plus their 0-based index plus one.
    for (const char* kind : {"glb", "gltf"}) {
        for (const auto& name : testing::corpus_files_of(kind)) {
            Counts expected;
            for (const auto& mesh : testing::corpus_reference()["files"][name]["gltf"]["meshes"]) {
                const auto& mesh_name = mesh["name"].get_ref<const std::string&>();
                expected.push_back({mesh_name.empty() ? "Mesh_" + std::to_string(mesh["index"].get<int>() + 1) : mesh_name,
                                    mesh["triangles"].get<std::int64_t>()});
            }
            const auto format = std::string_view(kind) == "glb" ? ModelFormat::glb : ModelFormat::gltf;
            EXPECT_EQ(mesh_triangle_counts(format, testing::corpus_file(name)), expected) << name;
        }
    }
}

TEST(MeshCountsCorpus, FbxMatchesTheReferencePolygons) {
    for (const char* kind : {"fbx-binary", "fbx-ascii"}) {
        for (const auto& name : testing::corpus_files_of(kind)) {
            const Json& entry = testing::corpus_reference()["files"][name];
            const Counts counts = mesh_triangle_counts(ModelFormat::fbx, testing::corpus_file(name));
            // Files the reference FBX parser failed on are checked against the triangulated face
            // total and must yield exactly one mesh.
            if (entry["fbx"].contains("failed")) {
                // The reference FBX parser could not read it; the triangulating importer counts 12.
                ASSERT_EQ(counts.size(), 1u) << name;
                EXPECT_EQ(counts[0].triangles, entry["assimp_triangulated"]["faces"].get<std::int64_t>()) << name;
                continue;
            }
            const Json& geometries = entry["fbx"]["geometries"];
            ASSERT_EQ(counts.size(), geometries.size()) << name;
            for (std::size_t g = 0; g < counts.size(); ++g) {
                EXPECT_EQ(counts[g].triangles, geometries[g]["triangles_fan"].get<std::int64_t>()) << name;
                // The reference keeps the "Geometry::" prefix, while the counter drops it; an
                // empty remainder must fall back to a "Mesh_" name.
                const std::string plain = geometries[g]["name"].get<std::string>().substr(std::string("Geometry::").size());
                if (plain.empty()) EXPECT_THAT(counts[g].name, ::testing::StartsWith("Mesh_")) << name;
                else EXPECT_EQ(counts[g].name, plain) << name;
            }
        }
    }
}

// The names table must list every corpus OBJ file, since names.at throws for any name it does not
// hold.
TEST(MeshCountsCorpus, ObjTotalsMatchTheReference) {
    // Meshes split at "o" lines only; the reference importer splits at groups too, so compare totals
    // (every corpus OBJ face is a polygon, which it triangulates the same way).
    const std::map<std::string, std::vector<std::string>> names = {
        {"blender_282_suzanne_and_transform.obj", {"Mesh_1"}},
        {"box.obj", {"1"}},
        {"concave_polygon.obj", {"concave_test.obj"}},
        {"spider.obj", {"Mesh_1"}},
    };
    for (const auto& name : testing::corpus_files_of("obj")) {
        const Counts counts = mesh_triangle_counts(ModelFormat::obj, testing::corpus_file(name));
        std::int64_t total = 0;
        std::vector<std::string> mesh_names;
        for (const auto& c : counts) {
            total += c.triangles;
            mesh_names.push_back(c.name);
        }
        EXPECT_EQ(total, testing::corpus_reference()["files"][name]["assimp_triangulated"]["faces"].get<std::int64_t>()) << name;
        EXPECT_EQ(mesh_names, names.at(name)) << name;
    }
}

// --- the limit -------------------------------------------------------------------------------------

std::string glb_with_index_counts(std::initializer_list<std::pair<const char*, int>> meshes) {
    Json document = {{"accessors", Json::array()}, {"meshes", Json::array()}};
    for (const auto& [name, count] : meshes) {
        const Json primitive = {{"indices", document["accessors"].size()}};
        document["meshes"].push_back({{"name", name}, {"primitives", Json::array({primitive})}});
        document["accessors"].push_back({{"count", count}});
    }
    return testing::glb::write(document.dump());
}

// Any MeshLimitError must carry status 422. The function returns the message, or NO_ERROR when the
// file passes, and it lets any other exception through.
std::string refusal_of(const ModelFile& file) {
    try {
        validate_mesh_triangle_limit(file);
    } catch (const MeshLimitError& error) {
        EXPECT_EQ(error.status_code(), 422);
        return error.message();
    }
    return NO_ERROR;
}

// 60000 / 3 = 20000 is exactly at the limit, so the file passes and its counts come back. In the
// second file, Body gives 60003 / 3 = 20001 and is the one named, although Tail, at 3703701 / 3 =
// 1,234,567, is larger, because Body is the first mesh over the limit.
TEST(ValidateMeshTriangleLimit, RefusesTheFirstMeshOverTheLimit) {
    const auto at_limit = model(ModelFormat::glb, glb_with_index_counts({{"Body", 60000}, {"Arm", 3}}));
    EXPECT_EQ(validate_mesh_triangle_limit(at_limit), (Counts{{"Body", 20000}, {"Arm", 1}}));

    EXPECT_EQ(refusal_of(model(ModelFormat::glb, glb_with_index_counts({{"Ok", 3}, {"Body", 60003}, {"Tail", 3703701}}))),
              "Mesh \"Body\" has 20,001 triangles; Roblox supports at most 20,000 triangles per mesh. Reduce the mesh "
              "complexity or choose Quellform mode in Zelvo Studio.");
    EXPECT_THAT(refusal_of(model(ModelFormat::glb, glb_with_index_counts({{"Tail", 3703701}}))),
                ::testing::StartsWith("Mesh \"Tail\" has 1,234,567 triangles;"));
    EXPECT_THAT(refusal_of(model(ModelFormat::fbx, testing::corpus_file("Samba_Dancing.fbx"))),
                ::testing::StartsWith("Mesh \"Alpha_Surface\" has 34,480 triangles;"));
    EXPECT_THAT(refusal_of(model(ModelFormat::glb, testing::corpus_file("terrain.glb"))),
                ::testing::StartsWith("Mesh \"Grid.002\" has 31,422 triangles;"));
}

// Counts claimed beyond 64 bits are counted exactly and refused with their figure.
TEST(ValidateMeshTriangleLimit, HugeClaimedCountsAreRefusedWithTheirFigure) {
    struct Case {
        const char* label;
        std::string accessors;
        std::string primitives;
        std::string figure;
    };
    const std::string one = R"({"indices": 0})";
    // Worked figures: 99999999999999999999 / 3 gives the 20-digit quotient shown; 3e19 / 3 = 1e19;
    // 18446744073709551615 / 3 = 6148914691236517205; a strip gives 30000000000000000002 - 2;
    // 27670116110564327424 / 3 = 2^63, and two primitives give 2^64. 1e300 goes beyond what is
    // counted exactly and is shown as "at least" 2^127 - 1.
    const Case cases[] = {
        {"count as a 20-digit string", R"([{"count": "99999999999999999999"}])", one, "33,333,333,333,333,333,333"},
        {"count as a number past 64 bits", R"([{"count": 3e19}])", one, "10,000,000,000,000,000,000"},
        {"count as an integer past 63 bits", R"([{"count": 18446744073709551615}])", one, "6,148,914,691,236,517,205"},
        {"strip past 64 bits", R"([{"count": " 30000000000000000002 "}])", R"({"indices": 0, "mode": 5})",
         "30,000,000,000,000,000,000"},
        {"two primitives past 64 bits together", R"([{"count": 27670116110564327424}])", one + ", " + one,
         "18,446,744,073,709,551,616"},
        {"count past 2^120", R"([{"count": "3000000000000000000000000000000000000"}])", one,
         "1,000,000,000,000,000,000,000,000,000,000,000,000"},
        {"count past 128 bits", R"([{"count": 1e300}])", one,
         "at least 170,141,183,460,469,231,731,687,303,715,884,105,727"},
    };
    for (const auto& c : cases) {
        const std::string document =
            R"({"accessors": )" + c.accessors + R"(, "meshes": [{"name": "M", "primitives": [)" + c.primitives + "]}]}";
        EXPECT_EQ(refusal_of(model(ModelFormat::gltf, document)),
                  "Mesh \"M\" has " + c.figure +
                      " triangles; Roblox supports at most 20,000 triangles per mesh. Reduce the mesh complexity or "
                      "choose Quellform mode in Zelvo Studio.")
            << c.label;
    }
}

// A file the counter cannot read passes with no counts. That includes the glTF whose first
// primitive claims 30,000 triangles, since its second primitive has neither indices nor POSITION.
TEST(ValidateMeshTriangleLimit, UncountableModelsPass) {
    const ModelFile uncountable[] = {
        model(ModelFormat::glb, "not a glb at all"),
        model(ModelFormat::glb, testing::glb::write("{\"meshes\": [")),
        model(ModelFormat::gltf, R"({"accessors": [{"count": 90000}], "meshes": [{"primitives": [{"indices": 0}, {}]}]})"),
        model(ModelFormat::fbx, "Geometry: 1, \"Geometry::A\", \"Mesh\" { PolygonVertexIndex: *1 { a: 0,1,-3 }"),
        model(ModelFormat::fbx, std::string(BINARY_HEADER)),
    };
    // An empty result means the file was not refused; no error must be thrown either.
    for (const auto& file : uncountable) EXPECT_TRUE(validate_mesh_triangle_limit(file).empty());
}

}  // namespace
}  // namespace zelvo::formats
