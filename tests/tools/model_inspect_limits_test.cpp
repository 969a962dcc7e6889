// zelvo-model-inspect on small hostile models, each run under a data-size limit: every one gets its
// answer (a value or the reader's error) within the limit, where each once took from 0.7 to over 3 GB.
// Runs against the optimised build: the sanitizers' shadow memory alone is over any such limit.
#include "formats/hostile_models.hpp"
#include "importing/scratch_dir.hpp"
#include "support/json_text.hpp"
#include "tools/run_model_inspect.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zelvo {
namespace {

using testing_support::ScratchDir;

// Writable private memory (heap, thread stacks): the inspector answers each of these within about
// 100 MB, and the largest model here is 16 MB. Address space would be a poorer measure, since the
// allocator reserves it by the tens of megabytes per thread.
constexpr const char* DATA_LIMIT = "--data=268435456";  // 256 MiB

struct Case {
    const char* label;
    const char* file_name;
    std::function<std::string()> content;
    std::function<void(const Json&)> check;
};

const auto error_is = [](std::string message) {
    return [message](const Json& out) { EXPECT_EQ(out.value("error", Json()), message); };
};

const Case CASES[] = {
    {"FBX children past their parents", "doubling.fbx", [] { return testing::hostile::fbx_children_past_parent(24); },
     error_is("Binary FBX record ends past its parent's end.")},
    {"FBX texts taking the rest of the file", "texts.fbx", [] { return testing::hostile::fbx_overlapping_text(16000); },
     error_is("Binary FBX properties claim more bytes than the file holds.")},
    {"FBX padded compressed arrays", "padded.fbx", [] { return testing::hostile::fbx_padded_streams(1000); },
     [](const Json& out) {
         EXPECT_EQ(out.value("meshes", Json()), Json::array());
         EXPECT_EQ(out.value("extractionError", Json()), nullptr);
     }},
    {"GLB accessor shared by 40 channels", "shared.glb", [] { return testing::hostile::glb_shared_accessor(40, 1'000'000); },
     [](const Json& out) {
         ASSERT_EQ(out.value("animations", Json()).size(), 1u);
         EXPECT_EQ(out["animations"][0]["boneCount"], 40);
     }},
    {"FBX curve shared by 40 curve nodes", "shared.fbx", [] { return testing::hostile::fbx_shared_curve(40, 1'000'000); },
     [](const Json& out) {
         ASSERT_EQ(out.value("animations", Json()).size(), 1u);
         EXPECT_EQ(out["animations"][0]["boneCount"], 40);
     }},
    {"glTF count past 64 bits", "count.gltf",
     [] { return std::string(R"({"accessors": [{"count": "99999999999999999999"}], "meshes": [{"name": "M", "primitives": [{"indices": 0}]}]})"); },
     [](const Json& out) {
         EXPECT_EQ(out.value("meshes", Json()), Json::parse(R"([{"name": "M", "triangles": "33,333,333,333,333,333,333"}])"));
         EXPECT_TRUE(out.value("triangleLimit", std::string()).starts_with("Mesh \"M\" has 33,333,333,333,333,333,333 triangles;"));
     }},
};

TEST(ModelInspectLimits, AnswersHostileModelsWithinAMemoryLimit) {
    ScratchDir dir;
    for (const auto& c : CASES) {
        const auto path = dir / c.file_name;
        testing_support::write_file(path, c.content());
        const auto result = testing::run_process(
            {"prlimit", DATA_LIMIT, "--", ZELVO_BIN_DIR "/zelvo-model-inspect", path.string()});
        ASSERT_TRUE(result.exit_code == 0 || result.exit_code == 1) << c.label << ": " << result.exit_code;
        Json out;
        try {
            out = json_text::parse(result.output);
        } catch (const std::exception&) {
            ADD_FAILURE() << c.label << ": no answer: " << result.output;
            continue;
        }
        SCOPED_TRACE(c.label);
        c.check(out);
    }
}

}  // namespace
}  // namespace zelvo
