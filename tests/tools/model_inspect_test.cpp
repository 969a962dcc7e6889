// zelvo-model-inspect on model files: the meshes and the triangle limit of real files, and the exit
// status and message of files it cannot read.
#include "formats/corpus.hpp"
#include "importing/scratch_dir.hpp"
#include "support/json_text.hpp"
#include "tools/run_model_inspect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo {
namespace {

using testing_support::ScratchDir;

using testing::Inspection;
using testing::inspect;

TEST(ModelInspect, ReportsMeshesAndTheLimit) {
    const Inspection box = inspect({testing::corpus_path("Box.glb").string()});
    ASSERT_EQ(box.exit_code, 0);
    const Json result = json_text::parse(box.output);
    EXPECT_EQ(result["format"], "glb");
    // Box.glb has a single mesh of 12 triangles, under the limit.
    EXPECT_EQ(result["meshes"], Json::parse(R"([{"name": "Mesh", "triangles": 12}])"));
    EXPECT_EQ(result["triangleLimit"], "ok");

    const Inspection terrain = inspect({testing::corpus_path("terrain.glb").string()});
    ASSERT_EQ(terrain.exit_code, 0);
    // terrain.glb exceeds the limit; the message names the mesh and shows the count with thousands
    // separators.
    EXPECT_THAT(json_text::parse(terrain.output)["triangleLimit"].get<std::string>(),
                ::testing::StartsWith("Mesh \"Grid.002\" has 31,422 triangles;"));

    // The extension counts without regard to case; --type names the format of any other file name.
    const Inspection upper = inspect({testing::corpus_path("boxWithCompressedCTypeArray.FBX").string()});
    ASSERT_EQ(upper.exit_code, 0);
    EXPECT_EQ(json_text::parse(upper.output)["meshes"][0]["triangles"], 12);
    ScratchDir dir;
    // An ASCII FBX under a .bin name is read only because --type fbx names its format.
    testing_support::write_file(dir / "cube.bin", testing::corpus_file("maya_cube_7500_ascii.fbx"));
    const Inspection typed = inspect({(dir / "cube.bin").string(), "--type", "fbx"});
    ASSERT_EQ(typed.exit_code, 0);
    EXPECT_EQ(json_text::parse(typed.output)["format"], "fbx");
    EXPECT_EQ(json_text::parse(typed.output)["meshes"][0]["triangles"], 12);
}

TEST(ModelInspect, FailuresExitWithTheirMessage) {
    ScratchDir dir;
    testing_support::write_file(dir / "broken.glb", "not a GLB");
    const Inspection unreadable = inspect({(dir / "broken.glb").string()});
    EXPECT_EQ(unreadable.exit_code, 1);
    // A .glb extension with bad contents fails in the GLB reader, with exit status 1.
    EXPECT_EQ(json_text::parse(unreadable.output), Json::parse(R"({"error": "Invalid GLB header."})"));

    const Inspection unknown = inspect({testing::corpus_path("MANIFEST.md").string()});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(json_text::parse(unknown.output), Json::parse(R"({"error": "Unsupported model format: md"})"));

    const Inspection missing = inspect({(dir / "missing.glb").string()});
    EXPECT_EQ(missing.exit_code, 1);
    // Only the key is checked, since the message for a missing file contains the scratch path.
    EXPECT_TRUE(json_text::parse(missing.output).contains("error"));

    // Usage errors exit with 2: no file, two files, or --type without a value.
    EXPECT_EQ(inspect({}).exit_code, 2);
    EXPECT_EQ(inspect({"a.glb", "b.glb"}).exit_code, 2);
    EXPECT_EQ(inspect({"a.glb", "--type"}).exit_code, 2);
}

}  // namespace
}  // namespace zelvo
