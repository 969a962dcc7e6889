/*
 * Tests for extract_materials and extract_single_material. These read a GLB's materials and follow
 * each texture reference through textures, images and buffer views into the BIN chunk or a data
 * URI. They return only textured materials, with images re-encoded as PNG and metallic-roughness
 * split into separate metalness and roughness images. Each material also lists the mesh primitives
 * using it, with mesh and node names. GltfBuilder assembles each document and its BIN chunk, and
 * the first failing reference or image ends the whole extraction with one message.
 */
#include "formats/glb_materials.hpp"

#include "formats/corpus.hpp"
#include "formats/error_of.hpp"
#include "formats/glb_document.hpp"
#include "formats/gltf_builder.hpp"
#include "formats/material_kinds.hpp"
#include "support/image_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo::formats {
namespace {

using testing::GltfBuilder;
using testing::Pixels;
using testing::error_of;
using testing::kinds;
using testing::read_pixels;

// The eight-byte PNG signature, with its length given explicitly; every re-encoded output must
// start with it.
constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

// Adds an image and a texture showing it; returns the texture index.
std::int64_t add_image_texture(GltfBuilder& b, Json image) {
    // Creates both arrays on first use. The new texture's source is the index of the image
    // appended in the same call, so the pair stays linked.
    if (!b.document.contains("images")) b.document["images"] = Json::array();
    if (!b.document.contains("textures")) b.document["textures"] = Json::array();
    b.document["images"].push_back(std::move(image));
    b.document["textures"].push_back({{"source", b.document["images"].size() - 1}});
    return static_cast<std::int64_t>(b.document["textures"].size()) - 1;
}

// An image held in a buffer view of the BIN chunk.
std::int64_t add_texture(GltfBuilder& b, std::string_view encoded) {
    // The image is labelled image/png whatever its bytes are. The JPEG case below still decodes,
    // so the bytes decide the format.
    const std::int64_t view = b.view(encoded);
    return add_image_texture(b, {{"bufferView", view}, {"mimeType", "image/png"}});
}

// An image given by URI.
std::int64_t add_uri_texture(GltfBuilder& b, std::string_view uri) { return add_image_texture(b, {{"uri", uri}}); }

std::string png_of(const Pixels& pixels) { return testing::encode_as(pixels, "png"); }

// Neither an absent or empty materials array, nor a factor-only material beside a non-object
// entry, yields a material or an error.
TEST(GlbMaterials, GivesNothingWithoutTexturedMaterials) {
    for (const char* json : {R"({})", R"({"materials": []})",
                             R"({"materials": [{"pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 1]}}, 5]})"}) {
        EXPECT_TRUE(extract_materials(testing::glb::write(json)).empty()) << json;
        EXPECT_EQ(extract_single_material(testing::glb::write(json)), std::nullopt);
    }
}

// A string name is kept. An absent, empty or false name gives Material_2 for the material at array
// position 1, and the number 7 becomes "7".
TEST(GlbMaterials, KeepsOnlyTexturedMaterialsUnderTheirNames) {
    struct Case {
        Json name;
        std::string expected;
    } cases[] = {{"Skin", "Skin"}, {nullptr, "Material_2"}, {"", "Material_2"}, {false, "Material_2"}, {7, "7"}};
    for (const auto& c : cases) {
        GltfBuilder b;
        const std::int64_t texture = add_texture(b, png_of(testing::pattern(4, 4, 3)));
        Json textured{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", texture}}}}}};
        if (!c.name.is_null()) textured["name"] = c.name;
        // Only position 1 carries a texture, so the plain materials on either side are dropped and
        // one entry remains.
        b.document["materials"] = Json::array({Json{{"name", "Plain"}}, textured, Json::object()});
        b.document["meshes"] = Json::array({{{"primitives", {{{"material", 1}}}}}});
        const auto materials = extract_materials(b.glb());
        ASSERT_EQ(materials.size(), 1u);
        EXPECT_EQ(materials[0].name, c.expected);
        EXPECT_EQ(kinds(materials[0]), (std::vector<std::string_view>{"color"}));
        // The lone primitive is binding 0; with no mesh name and no nodes, its name list is empty.
        EXPECT_EQ(materials[0].bindings, (std::vector<MaterialBinding>{{0, {}}}));
        EXPECT_EQ(extract_single_material(b.glb())->name, c.expected);
    }
}

TEST(GlbMaterials, ReencodesColorAndNormalAsPng) {
    GltfBuilder b;
    const Pixels rgba = testing::pattern(12, 9, 4);
    // The 16×8 JPEG is referenced as the base colour. Its PNG output must hold exactly the JPEG's
    // own decoded pixels.
    const std::string jpeg = testing::encode_as(testing::pattern(16, 8, 3), "jpeg");
    b.document["materials"] = Json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", add_texture(b, jpeg)}}}}},
                                            {"normalTexture", {{"index", add_texture(b, png_of(rgba))}}}}});
    const auto materials = extract_materials(b.glb());
    ASSERT_EQ(materials.size(), 1u);
    const PbrMaterial& m = materials[0];
    EXPECT_EQ(kinds(m), (std::vector<std::string_view>{"color", "normal"}));
    // Outputs are named after their kind with a .png suffix and typed image/png, whatever the
    // source format.
    EXPECT_EQ(m.color->name, "color.png");
    EXPECT_EQ(m.color->content_type, "image/png");
    EXPECT_TRUE(m.color->content.starts_with(PNG_SIGNATURE));
    EXPECT_EQ(read_pixels(m.color->content), read_pixels(jpeg));
    EXPECT_EQ(m.normal->name, "normal.png");
    EXPECT_EQ(read_pixels(m.normal->content), rgba);
}

TEST(GlbMaterials, SplitsMetallicRoughnessIntoBlueAndGreen) {
    GltfBuilder b;
    // Each band is a base of 10, 20 or 30 for red, green and blue plus x + 10y, with alpha fixed
    // at 128. At (2, 1) the pixel is 22, 32, 42, 128.
    const Pixels packed = testing::make_pixels(3, 2, 4, [](int x, int y, int band) {
        const int rgb[3] = {10, 20, 30};
        return band == 3 ? 128 : rgb[band] + x + 10 * y;
    });
    b.document["materials"] = Json::array(
        {{{"pbrMetallicRoughness", {{"metallicRoughnessTexture", {{"index", add_texture(b, png_of(packed))}}}}}}});
    const auto materials = extract_materials(b.glb());
    ASSERT_EQ(materials.size(), 1u);
    const PbrMaterial& m = materials[0];
    EXPECT_EQ(kinds(m), (std::vector<std::string_view>{"metalness", "roughness"}));
    EXPECT_EQ(m.metalness->name, "metalness.png");
    EXPECT_EQ(m.roughness->name, "roughness.png");
    // Colour type 0 is single-band greyscale, so each split image keeps one band.
    EXPECT_EQ(testing::png_colour_type(m.metalness->content), 0);
    // Metalness takes blue and roughness takes green, so at (2, 1) they are 42 and 32; red and
    // alpha are dropped.
    EXPECT_EQ(read_pixels(m.metalness->content),
              testing::make_pixels(3, 2, 1, [](int x, int y, int) { return 30 + x + 10 * y; }));
    EXPECT_EQ(read_pixels(m.roughness->content),
              testing::make_pixels(3, 2, 1, [](int x, int y, int) { return 20 + x + 10 * y; }));
}

TEST(GlbMaterials, ReadsDataUrisAsStrictBase64) {
    const std::string png = png_of(testing::pattern(2, 2, 3));
    // Each URI becomes the base colour image. Base64 must be padded exactly and contain no
    // whitespace, URL-safe letters, inner padding or non-ASCII. Without the lower-case data:
    // prefix and the ;base64 marker, the URI counts as an external file. An empty base64 payload
    // raises no error.
    struct Case {
        std::string uri;
        std::string error;
        bool texture;
    } cases[] = {
        {"data:image/png;base64,iVBORw0KGgo=", "GLB texture is not a supported image.", true},  // the signature only
        {"data:;base64,", testing::NO_ERROR, false},
        {"data:image/png;base64,iVBORw0KGgo", "GLB texture data URI is invalid.", false},     // missing padding
        {"data:image/png;base64,iVBORw0KGgo==", "GLB texture data URI is invalid.", false},   // excess padding
        {"data:image/png;base64,iVBORw0K\nGgo=", "GLB texture data URI is invalid.", false},  // line break
        {"data:image/png;base64,iVBORw0K Ggo=", "GLB texture data URI is invalid.", false},   // space
        {"data:image/png;base64,iVBO-w0KGgo=", "GLB texture data URI is invalid.", false},    // URL-safe letter
        {"data:image/png;base64,QQ==QQ==", "GLB texture data URI is invalid.", false},        // padding inside
        {"data:image/png;base64,Q\u00e9==", "GLB texture data URI is invalid.", false},       // non-ASCII
        {"textures/skin.png", "External GLB textures must be embedded before upload.", false},
        {"data:image/png,rawbytes", "External GLB textures must be embedded before upload.", false},
        {"DATA:image/png;base64,QQ==", "External GLB textures must be embedded before upload.", false},
    };
    for (const auto& c : cases) {
        GltfBuilder b;
        b.document["materials"] = Json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", add_uri_texture(b, c.uri)}}}}}}});
        EXPECT_EQ(error_of([&] { extract_materials(b.glb()); }), c.error) << c.uri;
    }
}

TEST(GlbMaterials, DecodesAValidDataUri) {
    // A hand-written encoder checks the reader against bytes it did not produce itself.
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const Pixels pixels = testing::pattern(5, 3, 3);
    const std::string png = png_of(pixels);
    std::string base64;
    // Each three-byte group packs into 24 bits, zero-filled past the end, and yields letters from
    // the 6-bit slices at shifts 18, 12, 6 and 0. A letter is written only for j <= n, so a last
    // group with n = 1 ends in two letters and "==", and one with n = 2 ends in three letters and
    // "=".
    for (std::size_t i = 0; i < png.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, png.size() - i);
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < n ? static_cast<unsigned char>(png[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j) base64 += j <= n ? ALPHABET[v >> (18 - 6 * j) & 63] : '=';
    }
    GltfBuilder b;
    b.document["materials"] = Json::array({{{"normalTexture", {{"index", add_uri_texture(b, "data:image/png;base64," + base64)}}}}});
    const auto materials = extract_materials(b.glb());
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(read_pixels(materials[0].normal->content), pixels);
}

// An index of 0.0, "0", null or true is ignored rather than reported, so the material has no
// texture and is dropped.
TEST(GlbMaterials, IgnoresReferencesWithoutAStrictIntegerIndex) {
    for (const Json& index : {Json(0.0), Json("0"), Json(nullptr), Json(true)}) {
        GltfBuilder b;
        add_texture(b, png_of(testing::pattern(2, 2, 3)));
        b.document["materials"] = Json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", index}}}}}}});
        EXPECT_TRUE(extract_materials(b.glb()).empty()) << index;
    }
}

// Text alpha modes pass through unchanged, even lower-case "mask". Empty or null gives OPAQUE, and
// the number 1 becomes "1".
TEST(GlbMaterials, CarriesTheAlphaModeAsText) {
    struct Case {
        Json alpha_mode;
        std::string expected;
    } cases[] = {{"BLEND", "BLEND"}, {"", "OPAQUE"}, {nullptr, "OPAQUE"}, {"mask", "mask"}, {1, "1"}};
    for (const auto& c : cases) {
        GltfBuilder b;
        b.document["materials"] = Json::array(
            {{{"alphaMode", c.alpha_mode}, {"normalTexture", {{"index", add_texture(b, png_of(testing::pattern(2, 2, 3)))}}}}});
        EXPECT_EQ(extract_materials(b.glb()).at(0).alpha_mode, c.expected);
    }
}

TEST(GlbMaterials, BindsMaterialsToPrimitivesAcrossMeshes) {
    GltfBuilder b;
    const std::int64_t texture = add_texture(b, png_of(testing::pattern(2, 2, 3)));
    const Json textured{{"normalTexture", {{"index", texture}}}};
    // All three materials are textured, so all three appear in array order, whatever their
    // bindings.
    b.document["materials"] = Json::array({textured, textured, textured});
    // Primitive numbers run across meshes in order: A's two are 0 and 1, and Skipped adds none.
    // Every entry of B counts, even the non-object 5, so B's last primitive is number 4.
    b.document["meshes"] = Json::array({
        {{"name", "A"}, {"primitives", {{{"material", 0}}, {{"material", 1}}}}},
        {{"name", "Skipped"}, {"primitives", {{"material", 2}}}},  // primitives not an array: not counted
        {{"name", "B"}, {"primitives", {5, {{"material", 2.0}}, {{"material", 0}}}}},
        "not a mesh",
    });
    // Nodes add their names to the mesh they point at. The repeated Root appears once, the empty
    // name adds nothing, and the node with mesh 2.0 is ignored because 2.0 is not a strict index.
    b.document["nodes"] = Json::array({{{"name", "Root"}, {"mesh", 0}}, {{"name", "Zed"}, {"mesh", 0}},
                                       {{"name", "Root"}, {"mesh", 0}}, {{"name", ""}, {"mesh", 2}}, {{"mesh", 2.0}}});
    const auto materials = extract_materials(b.glb());
    ASSERT_EQ(materials.size(), 3u);
    const std::vector<std::string> names_a{"A", "Root", "Zed"}, names_b{"B"};
    // Material 0 is bound at primitives 0 and 4, each with its mesh name first. Material 2 is
    // referenced only as 2.0 and from the Skipped mesh, so it has no bindings.
    EXPECT_EQ(materials[0].bindings, (std::vector<MaterialBinding>{{0, names_a}, {4, names_b}}));
    EXPECT_EQ(materials[1].bindings, (std::vector<MaterialBinding>{{1, names_a}}));
    EXPECT_TRUE(materials[2].bindings.empty());

    b.document["nodes"] = "not an array";
    // With a nodes member that is not an array, material 0 loses every binding, unlike the earlier
    // document with no nodes at all.
    EXPECT_TRUE(extract_materials(b.glb()).at(0).bindings.empty());
}

TEST(GlbMaterials, EndsTheExtractionOnTheFirstBadTexture) {
    const std::string good = png_of(testing::pattern(4, 4, 3));
    const std::string cmyk = testing::encode_as(testing::pattern(4, 4, 4), "jpeg-cmyk");
    // Builds a one-material file whose base colour texture is a valid PNG, then lets edit break
    // one piece before the container is written.
    const auto with = [&](auto edit) {
        GltfBuilder b;
        b.document["materials"] = Json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", add_texture(b, good)}}}}}}});
        edit(b);
        return b.glb();
    };
    // Returns a reference into the builder's document, so edits change the colour reference in
    // place.
    const auto color_ref = [](GltfBuilder& b) -> Json& { return b.document["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"]; };
    // Reference failures come from the texture and image chain, view failures from the view's
    // members, and decode failures from the bytes. A byteLength of " 3 " is converted and reaches
    // the decoder, while a null byteOffset is refused. Zero or negative lengths raise no error. A
    // CMYK JPEG fails as a colour image but passes as metallic-roughness, which reports failures
    // in its own wording.
    struct Case {
        const char* name;
        std::string glb;
        std::string error;
    } cases[] = {
        {"materials not an array", with([](GltfBuilder& b) { b.document["materials"] = Json::object(); }), "GLB materials must be an array."},
        {"texture index outside", with([&](GltfBuilder& b) { color_ref(b)["index"] = 3; }), "GLB texture reference is invalid."},
        {"negative texture index", with([&](GltfBuilder& b) { color_ref(b)["index"] = -1; }), "GLB texture reference is invalid."},
        // Integers beyond 64 bits parse as doubles; they still address no texture.
        {"texture index past 2^64", with([&](GltfBuilder& b) { color_ref(b)["index"] = Json::parse("18446744073709551616"); }),
         "GLB texture reference is invalid."},
        {"source past 2^64", with([](GltfBuilder& b) { b.document["textures"][0]["source"] = Json::parse("-9223372036854775809"); }),
         "GLB texture reference is invalid."},
        {"no textures array", with([](GltfBuilder& b) { b.document.erase("textures"); }), "GLB texture reference is invalid."},
        {"source not strict", with([](GltfBuilder& b) { b.document["textures"][0]["source"] = 0.0; }), "GLB texture reference is invalid."},
        {"no source", with([](GltfBuilder& b) { b.document["textures"][0].erase("source"); }), "GLB texture reference is invalid."},
        {"texture not an object", with([](GltfBuilder& b) { b.document["textures"][0] = 0; }), "GLB texture reference is invalid."},
        {"image not an object", with([](GltfBuilder& b) { b.document["images"][0] = "x"; }), "GLB image reference is invalid."},
        {"no buffer view", with([](GltfBuilder& b) { b.document["images"][0].erase("bufferView"); }), "GLB image buffer view is invalid."},
        {"view outside", with([](GltfBuilder& b) { b.document["images"][0]["bufferView"] = 9; }), "GLB image buffer view is invalid."},
        {"view not an object", with([](GltfBuilder& b) { b.document["bufferViews"][0] = 1; }), "GLB image buffer view is invalid."},
        {"no byte length", with([](GltfBuilder& b) { b.document["bufferViews"][0].erase("byteLength"); }), "GLB image buffer view is invalid."},
        {"null offset", with([](GltfBuilder& b) { b.document["bufferViews"][0]["byteOffset"] = nullptr; }), "GLB image buffer view is invalid."},
        {"text length", with([](GltfBuilder& b) { b.document["bufferViews"][0]["byteLength"] = " 3 "; }), "GLB texture is not a supported image."},
        {"negative offset", with([](GltfBuilder& b) { b.document["bufferViews"][0]["byteOffset"] = -1; }),
         "GLB image buffer view is outside the binary chunk."},
        {"past the payload", with([](GltfBuilder& b) { b.document["bufferViews"][0]["byteLength"] = 1 << 20; }),
         "GLB image buffer view is outside the binary chunk."},
        {"empty view", with([](GltfBuilder& b) { b.document["bufferViews"][0]["byteLength"] = 0; }), testing::NO_ERROR},
        {"backwards view", with([](GltfBuilder& b) { b.document["bufferViews"][0]["byteLength"] = -4; }), testing::NO_ERROR},
        {"not an image", with([](GltfBuilder& b) { b.document["bufferViews"][0]["byteLength"] = 10; }), "GLB texture is not a supported image."},
        {"cmyk color", with([&](GltfBuilder& b) { color_ref(b)["index"] = add_texture(b, cmyk); }), "GLB texture is not a supported image."},
        {"cmyk metallic-roughness", with([&](GltfBuilder& b) {
             b.document["materials"][0]["pbrMetallicRoughness"]["metallicRoughnessTexture"] = {{"index", add_texture(b, cmyk)}};
         }),
         testing::NO_ERROR},
        {"broken metallic-roughness", with([&](GltfBuilder& b) {
             b.document["materials"][0]["pbrMetallicRoughness"]["metallicRoughnessTexture"] = {{"index", add_texture(b, good.substr(0, 40))}};
         }),
         "GLB metallic-roughness texture is not a supported image."},
        // Refused for their size alone, before a pixel is decoded.
        {"color over the pixel bound", with([&](GltfBuilder& b) { color_ref(b)["index"] = add_texture(b, testing::png_header(20000, 20000)); }),
         "GLB texture is too large."},
        {"normal with a side over the bound", with([&](GltfBuilder& b) {
             // 70000 by 2 is only 140,000 pixels, far below the 400,000,000 of 20000 by 20000, so
             // this case is refused for the length of one side.
             b.document["materials"][0]["normalTexture"] = {{"index", add_texture(b, testing::png_header(70000, 2))}};
         }),
         "GLB texture is too large."},
        {"metallic-roughness over the pixel bound", with([&](GltfBuilder& b) {
             b.document["materials"][0]["pbrMetallicRoughness"]["metallicRoughnessTexture"] = {{"index", add_texture(b, testing::png_header(20000, 20000))}};
         }),
         "GLB metallic-roughness texture is too large."},
    };
    // Each case builds its own file, so one failure cannot hide another.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { extract_materials(c.glb); }), c.error) << c.name;
}

TEST(GlbMaterials, ReportsFailuresInMaterialOrder) {
    const std::string good = png_of(testing::pattern(4, 4, 3));
    // The first 60 bytes of a valid PNG give an image that cannot be decoded.
    const std::string broken = good.substr(0, 60);
    // Material 0 holds an undecodable image, material 1 a reference to no texture: the image fails first.
    GltfBuilder image_first;
    image_first.document["materials"] = Json::array({{{"normalTexture", {{"index", add_texture(image_first, broken)}}}},
                                                     {{"normalTexture", {{"index", 40}}}}});
    EXPECT_EQ(error_of([&] { extract_materials(image_first.glb()); }), "GLB texture is not a supported image.");
    // The other way round, the reference fails first.
    GltfBuilder reference_first;
    reference_first.document["materials"] = Json::array({{{"normalTexture", {{"index", 40}}}},
                                                         {{"normalTexture", {{"index", add_texture(reference_first, broken)}}}}});
    EXPECT_EQ(error_of([&] { extract_materials(reference_first.glb()); }), "GLB texture reference is invalid.");
    // Within a material: color, then normal, then metallic-roughness.
    GltfBuilder within;
    within.document["materials"] = Json::array({{{"normalTexture", {{"index", add_texture(within, broken)}}},
                                                 {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", add_texture(within, "junk")}}},
                                                                           {"metallicRoughnessTexture", {{"index", add_texture(within, good)}}}}}}});
    EXPECT_EQ(error_of([&] { extract_materials(within.glb()); }), "GLB texture is not a supported image.");
}

// --- the corpus -------------------------------------------------------------------------------------

// The encoded bytes of texture `index` of a corpus GLB, read here from its document.
std::string corpus_texture(const GlbDocument& glb, std::int64_t index) {
    // Follows texture, source, image and bufferView without the reader's checks. A missing
    // byteOffset counts as 0, and the slice is copied out of the payload view.
    const Json& image = glb.document["images"][glb.document["textures"][static_cast<std::size_t>(index)]["source"].get<std::size_t>()];
    const Json& view = glb.document["bufferViews"][image["bufferView"].get<std::size_t>()];
    return std::string(glb.binary.substr(view.value("byteOffset", std::size_t{0}), view["byteLength"].get<std::size_t>()));
}

TEST(GlbMaterialsCorpus, ExtractsTheTexturesOfEveryCorpusMaterial) {
    const Json& files = testing::corpus_reference().at("files");
    for (const std::string name : {"BoxTextured.glb", "CesiumMan.glb", "Fox.glb", "DamagedHelmet.glb", "terrain.glb", "2CylinderEngine.glb"}) {
        const std::string content = testing::corpus_file(name);
        const GlbDocument glb = read_glb(content);
        const auto materials = extract_materials(content);
        // The reference materials with at least one texture must line up one-to-one, in order,
        // with the extracted list. This shows that extraction keeps document order and drops
        // untextured materials.
        std::vector<const Json*> textured;
        for (const Json& m : files.at(name).at("gltf").at("materials"))
            if (!m.at("baseColorTexture").is_null() || !m.at("normalTexture").is_null() || !m.at("metallicRoughnessTexture").is_null())
                textured.push_back(&m);
        ASSERT_EQ(materials.size(), textured.size()) << name;
        for (std::size_t i = 0; i < materials.size(); ++i) {
            const Json& reference = *textured[i];
            const PbrMaterial& material = materials[i];
            EXPECT_EQ(material.name, reference.at("name").get<std::string>()) << name;
            EXPECT_EQ(material.alpha_mode, reference.at("alphaMode").get<std::string>());
            EXPECT_EQ(material.color.has_value(), !reference.at("baseColorTexture").is_null()) << name;
            EXPECT_EQ(material.normal.has_value(), !reference.at("normalTexture").is_null()) << name;
            EXPECT_EQ(material.metalness.has_value(), !reference.at("metallicRoughnessTexture").is_null()) << name;
            EXPECT_FALSE(material.bindings.empty()) << name;
            // textures() yields a kind and an image pointer for each image present, and each must
            // be a PNG whatever its source encoding.
            for (const auto& [kind, image] : material.textures()) {
                EXPECT_EQ(image->content_type, "image/png");
                EXPECT_TRUE(image->content.starts_with(PNG_SIGNATURE)) << name << " " << kind;
            }
            if (material.color) {
                const std::string source = corpus_texture(glb, reference.at("baseColorTexture").get<std::int64_t>());
                EXPECT_EQ(read_pixels(material.color->content), read_pixels(source)) << name;
            }
            if (material.metalness) {
                const Pixels packed = read_pixels(corpus_texture(glb, reference.at("metallicRoughnessTexture").get<std::int64_t>()));
                const Pixels metalness = read_pixels(material.metalness->content);
                const Pixels roughness = read_pixels(material.roughness->content);
                ASSERT_EQ(metalness.width, packed.width);
                // Samples every 97th row and every 89th column from 0, comparing metalness with
                // band 2 and roughness with band 1 of the source.
                for (int y = 0; y < packed.height; y += 97)
                    for (int x = 0; x < packed.width; x += 89) {
                        EXPECT_EQ(metalness.at(x, y, 0), packed.at(x, y, 2)) << name << " " << x << "," << y;
                        EXPECT_EQ(roughness.at(x, y, 0), packed.at(x, y, 1)) << name << " " << x << "," << y;
                    }
            }
        }
    }
}

}  // namespace
}  // namespace zelvo::formats
