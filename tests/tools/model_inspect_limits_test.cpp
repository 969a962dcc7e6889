// zelvo-model-inspect on small hostile models, each run under a data-size limit: every one gets its
// answer (a value or the reader's error) within the limit, where each once took from 0.7 to over 3 GB.
// Runs against the optimised build: the sanitizers' shadow memory alone is over any such limit.
#include "formats/hostile_models.hpp"
#include "importing/scratch_dir.hpp"
#include "support/json_text.hpp"
#include "tools/run_model_inspect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace zelvo {
namespace {

using testing_support::ScratchDir;

// Writable private memory (heap, thread stacks): the inspector answers each of these within about
// 100 MB, and the largest model here is 16 MB. Address space would be a poorer measure, since the
// allocator reserves it by the tens of megabytes per thread.
constexpr const char* DATA_LIMIT = "--data=268435456";  // 256 MiB

using Check = std::function<void(const Json&)>;

const auto error_is = [](std::string message) -> Check {
    return [message](const Json& out) { EXPECT_EQ(out.value("error", Json()), message); };
};

// What the inspector answers for each hostile model, by file name.
const std::map<std::string, Check, std::less<>> CHECKS = {
    {"doubling.fbx", error_is("Binary FBX record ends past its parent's end.")},
    {"texts.fbx", error_is("Binary FBX properties claim more bytes than the file holds.")},
    {"padded.fbx",
     [](const Json& out) {
         EXPECT_EQ(out.value("meshes", Json()), Json::array());
         EXPECT_EQ(out.value("extractionError", Json()), nullptr);
     }},
    {"shared.glb",
     [](const Json& out) {
         ASSERT_EQ(out.value("animations", Json()).size(), 1u);
         EXPECT_EQ(out["animations"][0]["boneCount"], 40);
     }},
    {"shared.fbx",
     [](const Json& out) {
         ASSERT_EQ(out.value("animations", Json()).size(), 1u);
         EXPECT_EQ(out["animations"][0]["boneCount"], 40);
     }},
    {"count.gltf",
     [](const Json& out) {
         EXPECT_EQ(out.value("meshes", Json()), Json::parse(R"([{"name": "M", "triangles": "33,333,333,333,333,333,333"}])"));
         EXPECT_TRUE(out.value("triangleLimit", std::string()).starts_with("Mesh \"M\" has 33,333,333,333,333,333,333 triangles;"));
     }},
};

TEST(ModelInspectLimits, AnswersHostileModelsWithinAMemoryLimit) {
    ScratchDir dir;
    for (const auto& model : testing::hostile::models()) {
        SCOPED_TRACE(model.label);
        const auto check = CHECKS.find(model.file_name);
        ASSERT_NE(check, CHECKS.end()) << "no expected answer";
        const auto path = dir / model.file_name;
        testing_support::write_file(path, model.content());
        const auto result = testing::run_process(
            {"prlimit", DATA_LIMIT, "--", ZELVO_BIN_DIR "/zelvo-model-inspect", path.string()});
        ASSERT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.exit_code;
        Json out;
        try {
            out = json_text::parse(result.output);
        } catch (const std::exception&) {
            ADD_FAILURE() << "no answer: " << result.output;
            continue;
        }
        check->second(out);
    }
}

}  // namespace
}  // namespace zelvo
