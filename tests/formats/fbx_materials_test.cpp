/*
 * Tests extract_fbx_materials and _map_kind by building binary FBX scenes with FbxScene, passing
 * them to the extractor (sometimes with ZIP attachments), and checking the result. Each test
 * checks either the returned materials (names, texture kinds, image names, content types, bytes
 * and model bindings) or the exact error text thrown. TexturedScene holds a scene with one
 * material named "Skin". Its helpers add Video and Texture objects and wire video to texture and
 * texture to material. The corpus tests run the same extractor over exported files, and
 * embedded_files rebuilds an attachment list from a binary file's own Video contents.
 */
#include "formats/fbx_materials.hpp"

#include "formats/corpus.hpp"
#include "formats/error_of.hpp"
#include "formats/fbx_document.hpp"
#include "formats/fbx_scene.hpp"
#include "formats/material_kinds.hpp"
#include "support/image_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo::formats {
namespace {

using testing::FbxScene;
using testing::Pixels;
using testing::error_of;
using testing::kinds;
using testing::read_pixels;
namespace fbx = testing::fbx;
using Node = FbxScene::Node;

// Shared pixel fixture, encoded into each format under test and compared against the decoded
// output when the extractor re-encodes.
const Pixels PATTERN = testing::pattern(6, 5, 3);

// A Video holding `content` (or naming `path`), a Texture showing it, and the texture's connection to
// a material property.
struct TexturedScene {
    FbxScene scene;
    // Relies on member declaration order: `scene` is declared first, so it is already built when
    // this default initializer adds the material.
    std::int64_t material = scene.add("Material", "Skin", "");

    // RelativeFilename is added only for a non-empty path, but Content is always added, so an
    // empty `content` models a video that carries no bytes and must be resolved from attachments.
    std::int64_t video(std::string_view name, std::string_view content, std::string_view path = {}) {
        std::vector<Node> children;
        if (!path.empty()) children.push_back(Node{"RelativeFilename", {fbx::S(path)}, {}});
        children.push_back(Node{"Content", {fbx::R(content)}, {}});
        return scene.add("Video", name, "Clip", std::move(children));
    }

    // FileName is added only for a non-empty path; the video link is made only when `video_id` is
    // set, and the material link only for a non-empty property, so an empty property leaves the
    // texture unattached unless the caller connects it.
    std::int64_t texture(std::string_view name, std::optional<std::int64_t> video_id, std::string_view property,
                         std::string_view path = {}) {
        std::vector<Node> children;
        if (!path.empty()) children.push_back(Node{"FileName", {fbx::S(path)}, {}});
        const std::int64_t id = scene.add("Texture", name, "", std::move(children));
        if (video_id) scene.connect(*video_id, id);
        if (!property.empty()) scene.connect(id, material, property);
        return id;
    }
};

TEST(FbxMaterials, ClassifiesTextureNames) {
    struct Case {
        const char* name;
        std::optional<std::string_view> kind;
    } cases[] = {
        {"DiffuseColor", "color"},       {"base_color_map", "color"},  {"SpecularColor", "color"},
        {"EmissiveColor", "color"},      {"Base Color", "color"},      {"albedo", "color"},
        {"NormalMap", "normal"},         {"Bump", "normal"},           {"normal_color", "normal"},
        {"Metal_Roughness", "roughness"}, {"3dsMax|main|metalnessMap", "metalness"},
        {"ReflectionFactor", std::nullopt}, {"", std::nullopt},       {"Dif fuse", "color"},
        {"DIFFUSE", "color"},            {"\u0130Normal", "normal"},
    };
    // The failing name is streamed into the message so a broken case is identifiable.
    for (const auto& c : cases) EXPECT_EQ(_map_kind(c.name), c.kind) << c.name;
}

TEST(FbxMaterials, RefusesAsciiFilesThatNameTextures) {
    const std::string refused = "ASCII FBX references external textures. Export a binary FBX with Embed Media enabled.";
    struct Case {
        const char* label;
        std::string body;
        bool refused;
    };
    // Refusal applies only to a reference inside a Texture, Video or Media block. A FileName under
    // Takes, a FileName after a texture block has closed, and a FileName after a video whose
    // quoted name contains a brace must all pass. Passing them requires the scanner to track brace
    // depth and skip quoted text.
    const Case cases[] = {
        {"texture object", "Objects:  {\n\tTexture: 1, \"Texture::skin\", \"\" {\n\t}\n}\n", true},
        {"texture file name", "Objects:  {\n\tTexture: 1, \"T\", \"\" {\n\t\tFileName: \"a.png\"\n\t}\n}\n", true},
        {"video relative file name",
         "Objects:  {\n\tVideo: 2, \"V\", \"Clip\" {\n\t\tProperties70:  {\n\t\t}\n\t\tRelativeFilename: \"a.png\"\n\t}\n}\n",
         true},
        {"version 6 media block",
         "Media:  {\n\tVideo: \"V\", \"Clip\" {\n\t\tRelativeFilename: \"a.png\"\n\t}\n}\n", true},
        {"take file name", "Takes:  {\n\tCurrent: \"Take 001\"\n\tTake: \"Take 001\" {\n\t\tFileName: \"Take_001.tak\"\n\t}\n}\n", false},
        {"file name after a closed texture",
         "Objects:  {\n\tTexture: 1, \"T\", \"\" {\n\t}\n}\nTakes:  {\n\tTake: \"x\" {\n\t\tFileName: \"x.tak\"\n\t}\n}\n", false},
        {"brace inside a quoted name",
         "Objects:  {\n\tVideo: 2, \"V{\", \"Clip\" {\n\t}\n\tFileName: \"x.tak\"\n}\n", false},
        {"no references", "Objects:  {\n}\n", false},
    };
    for (const auto& c : cases) {
        // The leading comment line is what makes the body an ASCII FBX rather than binary.
        const std::string ascii = "; FBX 7.5.0 project file\n" + c.body;
        if (c.refused) {
            EXPECT_EQ(error_of([&] { extract_fbx_materials(ascii); }), refused) << c.label;
        } else {
            EXPECT_TRUE(extract_fbx_materials(ascii).empty()) << c.label;
        }
    }
    // An ASCII corpus file with a texture reference is refused the same way as the inline bodies.
    EXPECT_EQ(error_of([&] { extract_fbx_materials(testing::corpus_file("box_orphant_embedded_texture.fbx")); }), refused);
    // Exported with an animation take and no textures.
    EXPECT_TRUE(extract_fbx_materials(testing::corpus_file("maya_cube_7500_ascii.fbx")).empty());
}

// The expected names show how an image name is built from the video name. A dot becomes an
// underscore and the extension follows the detected format, so a JPEG in "body.png" becomes
// "body_png.jpg". A combining mark and a space each become an underscore while "½" is kept, and an
// empty name falls back to a generated "video_" name.
TEST(FbxMaterials, KeepsEmbeddedPngAndJpegBytes) {
    struct Case {
        const char* format;
        const char* video;
        const char* file;
        const char* content_type;
    } cases[] = {{"png", "Body", "Body.png", "image/png"},
                 {"jpeg", "body.png", "body_png.jpg", "image/jpeg"},
                 {"png", "K\u00f6rper", "K\u00f6rper.png", "image/png"},
                 {"png", "Ko\u0308rper \u00bd", "Ko_rper_\u00bd.png", "image/png"},
                 {"png", "", "video_1001.png", "image/png"}};
    // Each case also checks that PNG and JPEG bytes come out unchanged and the alpha mode is
    // "OPAQUE".
    for (const auto& c : cases) {
        TexturedScene t;
        const std::string bytes = testing::encode_as(PATTERN, c.format);
        t.texture("Tex", t.video(c.video, bytes), "DiffuseColor");
        const auto materials = extract_fbx_materials(t.scene.file());
        ASSERT_EQ(materials.size(), 1u) << c.video;
        EXPECT_EQ(materials[0].name, "Skin");
        EXPECT_EQ(materials[0].alpha_mode, "OPAQUE");
        ASSERT_EQ(kinds(materials[0]), (std::vector<std::string_view>{"color"}));
        EXPECT_EQ(materials[0].color->name, c.file);
        EXPECT_EQ(materials[0].color->content_type, c.content_type);
        EXPECT_EQ(materials[0].color->content, bytes);
    }
}

// TGA, BMP and lossless WebP are decoded and re-encoded, so only the pixels, not the bytes, are
// compared; the name takes the video's name with a ".png" extension.
TEST(FbxMaterials, ReencodesOtherFormatsAsPng) {
    for (const char* format : {"tga", "bmp", "webp-lossless"}) {
        TexturedScene t;
        t.texture("Tex", t.video("Skin", testing::encode_as(PATTERN, format)), "NormalMap");
        const auto materials = extract_fbx_materials(t.scene.file());
        ASSERT_EQ(materials.size(), 1u) << format;
        EXPECT_EQ(materials[0].normal->name, "Skin.png");
        EXPECT_EQ(materials[0].normal->content_type, "image/png");
        EXPECT_EQ(read_pixels(materials[0].normal->content), PATTERN) << format;
    }
}

// PNG and JPEG keep their bytes, but only after every pixel has decoded.
TEST(FbxMaterials, RefusesImagesThatDoNotDecode) {
    // A 64-by-64 image is large enough that the span flipped below lies inside the IDAT chunk's
    // data.
    const std::string png = testing::encode_as(testing::pattern(64, 64, 3), "png");
    std::string damaged_png = png;
    const std::size_t idat = damaged_png.find("IDAT");
    // Starting 8 bytes after the "IDAT" tag leaves the signature and header intact, so the file
    // still identifies as PNG and only the pixel decode fails.
    for (std::size_t i = idat + 8; i < idat + 40; ++i) damaged_png[i] = static_cast<char>(damaged_png[i] ^ 0x5A);
    const std::string jpeg = testing::encode_as(testing::pattern(64, 64, 3), "jpeg");
    struct Case {
        const char* label;
        std::string content;
        const char* message;
    };
    // Truncated files and garbage share one message, while the size checks run from the header
    // alone. 20000 by 20000 exceeds the total pixel bound, and 70000 by 2 exceeds the bound on a
    // single side.
    const Case cases[] = {
        {"not an image", "not an image", "FBX texture \"Broken Skin\" is not a supported image."},
        {"PNG with damaged pixel data", damaged_png, "FBX texture \"Broken Skin\" is not a supported image."},
        {"PNG without its end", png.substr(0, png.size() / 2), "FBX texture \"Broken Skin\" is not a supported image."},
        {"JPEG cut in half", jpeg.substr(0, jpeg.size() / 2), "FBX texture \"Broken Skin\" is not a supported image."},
        {"PNG over the pixel bound", testing::png_header(20000, 20000), "FBX texture \"Broken Skin\" is too large."},
        {"PNG with a side over the bound", testing::png_header(70000, 2), "FBX texture \"Broken Skin\" is too large."},
        {"whole PNG", png, testing::NO_ERROR},
        {"whole JPEG", jpeg, testing::NO_ERROR},
    };
    for (const auto& c : cases) {
        TexturedScene t;
        t.texture("Tex", t.video("Broken Skin", c.content), "DiffuseColor");
        // error_of captures the thrown message; for the whole images it must report no error,
        // proving valid PNG and JPEG still pass the full decode.
        EXPECT_EQ(error_of([&] { extract_fbx_materials(t.scene.file()); }), c.message) << c.label;
    }
}

// With two color textures, the one connected later wins. A texture linked without a property is
// classified by its own name, and an unclassified property such as ReflectionFactor drops its
// texture.
TEST(FbxMaterials, SortsTexturesIntoKindsByPropertyOrTextureName) {
    TexturedScene t;
    const std::string first = testing::encode_as(testing::pattern(2, 2, 3), "png");
    const std::string second = testing::encode_as(testing::pattern(3, 3, 3), "png");
    t.texture("A", t.video("First", first), "DiffuseColor");
    t.texture("B", t.video("Second", second), "3dsMax|main|baseColorMap");  // later color wins
    const auto rough = t.texture("Rough_Map", t.video("R", first), "");
    t.scene.connect(rough, t.material);  // no property: the texture's name decides
    t.texture("C", t.video("Reflect", first), "ReflectionFactor");
    const auto materials = extract_fbx_materials(t.scene.file());
    ASSERT_EQ(materials.size(), 1u);
    // Kinds are listed in a fixed order, not in connection order.
    EXPECT_EQ(kinds(materials[0]), (std::vector<std::string_view>{"color", "roughness"}));
    EXPECT_EQ(materials[0].color->content, second);
    // The roughness image is named after its video "R", not after the texture "Rough_Map".
    EXPECT_EQ(materials[0].roughness->name, "R.png");
}

// "Skin" has only an unclassified texture, so it is left out; the second material has an empty
// name and appears under the generated name "Material_2".
TEST(FbxMaterials, LeavesOutMaterialsWithoutClassifiedTextures) {
    TexturedScene t;
    t.texture("Tex", t.video("Shine", testing::encode_as(PATTERN, "png")), "ReflectionFactor");
    const auto other = t.scene.add("Material", "", "");
    const auto tex = t.texture("Tex2", t.video("Paint", testing::encode_as(PATTERN, "png")), "");
    t.scene.connect(tex, other, "DiffuseColor");
    const auto materials = extract_fbx_materials(t.scene.file());
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(materials[0].name, "Material_2");
    // No model is connected to the second material, so its one binding has an empty name list.
    EXPECT_EQ(materials[0].bindings, (std::vector<MaterialBinding>{{1, {}}}));
}

// The cases show the lookup keys and how they interact. A path matches by its whole normalized
// form (backslashes and case ignored), by its last component, or by an ASCII tail. The first
// attachment holding a key wins it, even when its bytes are empty. An empty match then counts as
// missing, which is why "b/Body.png" is never reached.
TEST(FbxMaterials, FindsTextureFilesAmongTheAttachments) {
    const std::string albedo = testing::encode_as(PATTERN, "png");
    const std::string other = testing::encode_as(testing::pattern(2, 2, 3), "png");
    struct Case {
        const char* name;
        std::string path;
        Attachments attachments;
        bool found;
    } cases[] = {
        {"by whole path", "Textures\\Body_Albedo.png", {{"textures/body_albedo.png", albedo}}, true},
        {"by last component", "C:\\Export\\Textures\\Body_Albedo.PNG", {{"textures/body_albedo.png", albedo}}, true},
        {"by ASCII tail", "C:\\tex\\K\u00f6rper_albedo.png", {{"textures/K\u251c\u2562rper_albedo.png", albedo}}, true},
        {"first attachment wins a key", "body.png", {{"a/body.png", albedo}, {"b/body.png", other}}, true},
        {"empty bytes do not count", "body.png", {{"a/body.png", ""}, {"b/Body.png", albedo}}, false},
        {"missing", "C:\\tex\\Body.png", {{"textures/face.png", albedo}}, false},
        {"a tail starts with a letter or digit", "x/\u00e9_.png", {{"y/\u00fc_.png", albedo}}, false},
    };
    for (const auto& c : cases) {
        TexturedScene t;
        // No video here, so the texture's FileName is the only way to find an image, and the
        // result is named after the texture.
        t.texture("Tex", std::nullopt, "DiffuseColor", c.path);
        if (!c.found) {
            EXPECT_EQ(error_of([&] { extract_fbx_materials(t.scene.file(), c.attachments); }),
                      "FBX references 1 texture file(s) that are missing from the ZIP.")
                << c.name;
            continue;
        }
        const auto materials = extract_fbx_materials(t.scene.file(), c.attachments);
        ASSERT_EQ(materials.size(), 1u) << c.name;
        EXPECT_EQ(materials[0].color->content, albedo) << c.name;
        // Found files are named after the texture, "Tex", with the format's extension.
        EXPECT_EQ(materials[0].color->name, "Tex.png") << c.name;
    }
}

TEST(FbxMaterials, TakesAVideoFileFromTheAttachmentsWhenItHasNoContent) {
    TexturedScene t;
    const std::string png = testing::encode_as(PATTERN, "png");
    // The video's Content is empty, so its RelativeFilename "maps/skin.png" is matched to the
    // attachment "skin.png" by last component.
    t.texture("Tex", t.video("Film", "", "maps/skin.png"), "DiffuseColor");
    const auto materials = extract_fbx_materials(t.scene.file(), {{"skin.png", png}});
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(materials[0].color->name, "Film.png");
    EXPECT_EQ(materials[0].color->content, png);
}

// All three count as missing: a connected texture with a path, an unconnected one with a path, and
// one whose video has neither bytes nor path.
TEST(FbxMaterials, CountsEveryTextureWithoutAnImage) {
    TexturedScene t;
    t.texture("Used", std::nullopt, "DiffuseColor", "a.png");
    t.texture("Unused", std::nullopt, "", "b.png");
    t.texture("Pathless", t.video("Empty", ""), "");
    EXPECT_EQ(error_of([&] { extract_fbx_materials(t.scene.file()); }), "FBX references 3 texture file(s) that are missing from the ZIP.");
}

// Bindings follow the order in which the material was connected to models: Head, Empty, Body. A
// geometry's name is added after its model's name unless it is empty or repeats the model's name,
// as "Head" does.
TEST(FbxMaterials, BindsMaterialsToTheModelsTheyAreConnectedTo) {
    TexturedScene t;
    t.texture("Tex", t.video("Paint", testing::encode_as(PATTERN, "png")), "DiffuseColor");
    FbxScene& s = t.scene;
    const auto empty = s.add("Model", "Empty", "Null");
    const auto body = s.add("Model", "Body", "Mesh");
    const auto head = s.add("Model", "Head", "Mesh");
    const auto body_mesh = s.add("Geometry", "BodyMesh", "Mesh");
    const auto head_mesh = s.add("Geometry", "Head", "Mesh");
    const auto unnamed = s.add("Geometry", "", "Mesh");
    s.connect(body_mesh, body);
    s.connect(unnamed, body);
    s.connect(head_mesh, head);
    s.connect(t.material, head);
    s.connect(t.material, empty);
    s.connect(t.material, body);
    const auto materials = extract_fbx_materials(s.file());
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(materials[0].bindings, (std::vector<MaterialBinding>{{1, {"Head"}}, {1, {"Empty"}}, {0, {"Body", "BodyMesh"}}}));
}

// --- the corpus -------------------------------------------------------------------------------------

// The embedded contents of a corpus file's videos by their RelativeFilename, as a ZIP would carry them.
Attachments embedded_files(const std::string& content) {
    Attachments out;
    for (const auto& record : read_binary(content)) {
        if (record.name != "Objects") continue;
        for (const auto& object : record.children) {
            const FbxNode* path = object.child("RelativeFilename");
            const FbxNode* data = object.child("Content");
            if (object.name != "Video" || !path || !data || data->properties.empty()) continue;
            // std::get throws bad_variant_access if Content's first property is not bytes or
            // RelativeFilename's is not a string.
            const auto& bytes = std::get<FbxBytes>(data->properties[0]).bytes;
            // Empty contents are skipped, so a video that leaves its bytes to an earlier one adds
            // no attachment.
            if (!bytes.empty()) out.emplace_back(std::get<std::string>(path->properties[0]), bytes);
        }
    }
    return out;
}

TEST(FbxMaterialsCorpus, ExtractsEmbeddedTextures) {
    struct Case {
        const char* file;
        const char* material;
        const char* image;
        std::size_t bytes;
        std::vector<MaterialBinding> bindings;
    } cases[] = {
        {"monkey_embedded_texture.fbx", "Material.001", "UVTexture.png", 274597, {{0, {"Suzanne"}}}},
        {"maya_slime_7500_binary.fbx", "Slime_002:Skin", "Slime_002_file1.png", 306577,
         {{0, {"Slime_002:Slime_Body_high"}}, {1, {"Slime_002:Slime_Body_low"}}}},
    };
    // Byte sizes are exact, so any re-encoding of these embedded PNGs would fail the check.
    for (const auto& c : cases) {
        const auto materials = extract_fbx_materials(testing::corpus_file(c.file));
        ASSERT_EQ(materials.size(), 1u) << c.file;
        EXPECT_EQ(materials[0].name, c.material);
        ASSERT_EQ(kinds(materials[0]), (std::vector<std::string_view>{"color"}));
        EXPECT_EQ(materials[0].color->name, c.image);
        EXPECT_EQ(materials[0].color->content.size(), c.bytes);
        EXPECT_EQ(materials[0].bindings, c.bindings);
    }
    // Files with no texture references yield an empty list rather than an error.
    for (const char* file : {"maya_cube_7400_binary.fbx", "blender_340_z_up_7400_binary.fbx", "Samba_Dancing.fbx"})
        EXPECT_TRUE(extract_fbx_materials(testing::corpus_file(file)).empty()) << file;
}

TEST(FbxMaterialsCorpus, NeedsTheZipForTexturesThatAreNotEmbedded) {
    const std::string fox = testing::corpus_file("Fox.fbx");
    EXPECT_EQ(error_of([&] { extract_fbx_materials(fox); }), "FBX references 1 texture file(s) that are missing from the ZIP.");
    const std::string png = testing::encode_as(PATTERN, "png");
    // The attachment path follows the ".fbm" folder layout and supplies the one texture Fox.fbx
    // does not embed.
    const auto materials = extract_fbx_materials(fox, {{"Fox.fbm/Image_0.png", png}});
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(materials[0].name, "fox_material");
    EXPECT_EQ(materials[0].color->content, png);

    // Six of the 3ds Max file's videos leave their content to an earlier video of the same file name.
    const std::string max = testing::corpus_file("max_gltf_material_7700_binary.fbx");
    EXPECT_EQ(error_of([&] { extract_fbx_materials(max); }), "FBX references 6 texture file(s) that are missing from the ZIP.");
    // Feeding the file's own embedded bytes back as attachments lets the six content-less videos
    // resolve by file name.
    const auto pbr = extract_fbx_materials(max, embedded_files(max));
    ASSERT_EQ(pbr.size(), 1u);
    EXPECT_EQ(kinds(pbr[0]), (std::vector<std::string_view>{"color", "normal", "metalness", "roughness"}));
    // All four PBR textures end up as PNG, whatever the extractor did to them.
    for (const auto& [kind, image] : pbr[0].textures()) EXPECT_EQ(image->content_type, "image/png") << kind;
}

}  // namespace
}  // namespace zelvo::formats
