// zelvo-model-inspect's materials, texture notices and animation clips, against the extractors run in
// this process on the same files.
#include "formats/corpus.hpp"
#include "formats/fbx_scene.hpp"
#include "formats/glb_animations.hpp"
#include "importing/scratch_dir.hpp"
#include "importing/zip_builder.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_text.hpp"
#include "tools/run_model_inspect.hpp"
#include "support/numbers.hpp"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using testing_support::ScratchDir;

using testing::Inspection;
using testing::inspect;

// Expects exit status 0; on another status the failure message shows the output, and parsing still
// goes ahead.
Json inspected(std::vector<std::string> arguments) {
    const Inspection inspection = inspect(std::move(arguments));
    EXPECT_EQ(inspection.exit_code, 0) << inspection.output;
    return json_text::parse(inspection.output);
}

TEST(ModelInspectExtraction, ShowsMaterialsWithTheirImagesAndBindings) {
    const Json out = inspected({testing::corpus_path("BoxTextured.glb").string()});
    Json expected = json_text::parse(R"([{"name": "Texture", "alphaMode": "OPAQUE",
        "textures": {"color": {"name": "color.png", "contentType": "image/png", "width": 211, "height": 211, "bytes": 0}},
        "bindings": [{"meshPartIndex": 0, "targetNames": ["Mesh"]}]}])");
    // The encoded size of the image is not fixed, so the expected value takes it from the output,
    // and the next check only requires it to be positive.
    expected[0]["textures"]["color"]["bytes"] = out["materials"][0]["textures"]["color"]["bytes"];
    EXPECT_EQ(out["materials"], expected);
    EXPECT_GT(out["materials"][0]["textures"]["color"]["bytes"].get<std::size_t>(), 0u);
    EXPECT_EQ(out["textureNotices"], Json::array());
    EXPECT_EQ(out["animations"], Json::array());
    EXPECT_EQ(out["extractionError"], nullptr);

    const Json helmet = inspected({testing::corpus_path("DamagedHelmet.glb").string()});
    const Json& textures = helmet["materials"][0]["textures"];
    std::vector<std::string> kinds;
    // Collects the texture kinds in the order the output object iterates them, so the check also
    // fixes that order.
    for (const auto& [kind, image] : textures.items()) kinds.push_back(kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"color", "normal", "metalness", "roughness"}));
    EXPECT_EQ(textures["metalness"]["width"], 2048);
}

TEST(ModelInspectExtraction, SummarisesClipsAndPrintsThemAsTheStudioJobCarriesThem) {
    const std::string fox = testing::corpus_path("Fox.glb").string();
    const Json out = inspected({fox});
    ASSERT_EQ(out["animations"].size(), 3u);
    EXPECT_EQ(out["animations"][1], json_text::parse(R"({"name": "Walk", "source": "GLB", "duration": 0.708333,
        "looped": false, "boneCount": 22, "keyframeCount": 18, "warnings": []})"));

    // The Studio job writes its "animations" member as the compact text of the clips' JSON form.
    Json job_animations = Json::array();
    // Builds the expected --clips output from the in-process extractor as compact wire text plus a
    // newline, so the tool's output must match it byte for byte.
    for (const auto& clip : formats::extract_animations(testing::corpus_file("Fox.glb"))) job_animations.push_back(formats::to_json(clip));
    const std::string expected = json_text::to_wire(job_animations) + "\n";
    const Inspection printed = inspect({fox, "--clips"});
    EXPECT_EQ(printed.exit_code, 0);
    EXPECT_EQ(printed.output, expected);
    // A model without clips prints an empty array.
    EXPECT_EQ(inspect({testing::corpus_path("Box.glb").string(), "--clips"}).output, "[]\n");
    // Repeating --clips is a usage error, exit status 2.
    EXPECT_EQ(inspect({fox, "--clips", "--clips"}).exit_code, 2);
}

TEST(ModelInspectExtraction, RecordsTheNoticesOfTexturePreparation) {
    // An FBX keeps its embedded JPEG, which is repaired; a wide PNG is only warned about.
    testing::FbxScene scene;
    const auto material = scene.add("Material", "Skin", "");
    // Each image becomes a Video node holding its bytes as Content, connected to a Texture, which
    // is connected to the material under the given property.
    const auto add_image = [&](const char* name, const std::string& bytes, const char* property) {
        const auto video = scene.add("Video", name, "Clip", {testing::FbxScene::Node{"Content", {testing::fbx::R(bytes)}, {}}});
        const auto texture = scene.add("Texture", name, "");
        scene.connect(video, texture);
        scene.connect(texture, material, property);
    };
    // 8192 × 10, which the notice shows being halved to 4096 × 5.
    const std::string wide_jpeg = testing::large_jpeg(8192, 10);
    add_image("Paint", wide_jpeg, "DiffuseColor");
    // 8000 wide is not below 8000, so this image only draws a warning.
    add_image("Bumps", testing::encode_as(testing::pattern(8000, 2, 3), "png"), "NormalMap");
    ScratchDir dir;
    testing_support::write_file(dir / "skin.fbx", scene.file());
    const Json out = inspected({(dir / "skin.fbx").string()});
    ASSERT_EQ(out["textureNotices"].size(), 2u);
    const std::string repaired = out["textureNotices"][0];
    // The source size is printed in MB with one decimal: 2,345,678 bytes gives "2.3"; the
    // compressed size is not fixed, so only the start and the end of the notice are checked.
    EXPECT_TRUE(repaired.starts_with("Texture compression applied: Texture \"Paint.jpg\" 8192x10, " +
                                     numbers::format_fixed(static_cast<double>(wide_jpeg.size()) / 1e6, 1) + " MB -> 4096x5, "))
        << repaired;
    EXPECT_TRUE(repaired.ends_with(" MB. The source package is unchanged.")) << repaired;
    EXPECT_EQ(out["textureNotices"][1], "Texture \"Bumps.png\" is 8000x2. Roblox documents image dimensions below 8000x8000; "
                                         "upload will continue, but Roblox may reject or reset the request.");
    // The material entry still describes the source image, a JPEG 8192 wide, not the compressed
    // 4096 × 5 one.
    EXPECT_EQ(out["materials"][0]["textures"]["color"]["contentType"], "image/jpeg");
    EXPECT_EQ(out["materials"][0]["textures"]["color"]["width"], 8192);
}

TEST(ModelInspectExtraction, ReadsFbxTexturesFromTheArchive) {
    const std::string png = testing::encode_as(testing::pattern(4, 4, 3), "png");
    ScratchDir dir;
    // The texture sits in the archive at Fox.fbm/Image_0.png, so the material's color texture is
    // read from there, and its reported size is exactly the PNG's.
    testing_support::write_file(dir / "fox.zip", testing_support::build_zip({testing_support::ZipEntry("Fox.fbx", testing::corpus_file("Fox.fbx")),
                                                                             testing_support::ZipEntry("Fox.fbm/Image_0.png", png)}));
    const Json out = inspected({(dir / "fox.zip").string()});
    ASSERT_EQ(out["materials"].size(), 1u);
    EXPECT_EQ(out["materials"][0]["name"], "fox_material");
    EXPECT_EQ(out["materials"][0]["textures"]["color"]["bytes"], png.size());
    EXPECT_EQ(out["animations"].size(), 3u);

    // Alone, the import would end at its materials; the meshes still show, the clips print only with it.
    testing_support::write_file(dir / "alone.fbx", testing::corpus_file("Fox.fbx"));
    const Json alone = inspected({(dir / "alone.fbx").string()});
    // Without the archive the texture file is missing, so the extraction stops with this error,
    // while the mesh summary is still produced.
    EXPECT_EQ(alone["extractionError"], "FBX references 1 texture file(s) that are missing from the ZIP.");
    EXPECT_EQ(alone["meshes"].size(), 1u);
    const Inspection clips = inspect({(dir / "alone.fbx").string(), "--clips"});
    // With --clips, the same error makes the run fail with exit status 1.
    EXPECT_EQ(clips.exit_code, 1);
    EXPECT_EQ(json_text::parse(clips.output)["error"], "FBX references 1 texture file(s) that are missing from the ZIP.");
}

}  // namespace
}  // namespace zelvo
