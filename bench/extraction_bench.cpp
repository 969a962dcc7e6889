// Material extraction and animation baking on generated GLB files:
//   - extract_materials on four materials with 4096 x 4096 color, normal and metallic-roughness textures
//     (textures made from the corpus helmet's maps, scaled up, with JPEG and with PNG sources);
//   - baking 32 clips at the 25,000-pose budget (50 bones x 500 keyframes each) and writing them as the
//     Studio job's JSON, with the size of that text.
//
//   extraction_bench [benchmark flags]
#include "pbr_models.hpp"
#include "formats/glb_animations.hpp"
#include "formats/glb_materials.hpp"
#include "formats/gltf_builder.hpp"
#include "support/json_text.hpp"

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zelvo;

using bench::MATERIALS;
using bench::TEXTURE_SIDE;
using bench::materials_glb;
constexpr int CLIPS = 32;
constexpr int BONES = 50;
constexpr int KEYFRAMES = 500;  // 50 x 500 = the 25,000-pose budget

// A chain of BONES joints; every animation turns each joint and moves the root over KEYFRAMES keys.
std::string clips_glb() {
    testing::GltfBuilder b;
    b.document["nodes"] = Json::array();
    std::vector<int> joints;
    for (int j = 0; j < BONES; ++j) {
        Json node{{"name", "Bone" + std::to_string(j)}, {"translation", {0.0, 0.25, 0.0}}};
        // Only the last joint gets no child, so the nodes form one chain rooted at node 0, each
        // joint placed 0.25 above its parent.
        if (j + 1 < BONES) node["children"] = {j + 1};
        b.document["nodes"].push_back(node);
        joints.push_back(j);
    }
    // One skin lists all BONES nodes in order, which is how the bake sees 50 bones.
    b.document["skins"] = Json::array({{{"joints", joints}}});
    b.document["animations"] = Json::array();
    std::vector<float> times(KEYFRAMES);
    // Keys are spaced at 30 per second: key 499 falls at 499 / 30 ≈ 16.63 s.
    for (int k = 0; k < KEYFRAMES; ++k) times[static_cast<std::size_t>(k)] = static_cast<float>(k) / 30.0f;
    for (int a = 0; a < CLIPS; ++a) {
        b.document["animations"].push_back({{"name", "Clip " + std::to_string(a)}, {"samplers", Json::array()}, {"channels", Json::array()}});
        for (int j = 0; j < BONES; ++j) {
            std::vector<float> rotations;
            for (int k = 0; k < KEYFRAMES; ++k) {
                // The angle stays within ±0.5 rad; the phase shifts with joint and clip so no two
                // channels repeat. The quaternion (sin(angle/2), 0, 0, cos(angle/2)) is a unit
                // rotation about X.
                const double angle = 0.5 * std::sin(0.05 * k + 0.3 * j + a);
                rotations.insert(rotations.end(), {static_cast<float>(std::sin(angle / 2)), 0.0f, 0.0f, static_cast<float>(std::cos(angle / 2))});
            }
            b.channel(static_cast<std::size_t>(a), j, "rotation", times, rotations);
        }
        std::vector<float> moves;
        for (int k = 0; k < KEYFRAMES; ++k) moves.insert(moves.end(), {0.0f, static_cast<float>(0.1 * std::sin(0.1 * k)), 0.0f});
        // Only the root gets a translation channel, bobbing along Y by at most 0.1.
        b.channel(static_cast<std::size_t>(a), 0, "translation", times, moves);
    }
    return b.glb();
}

// The clips as the Studio job's "animations" array, written into one buffer.
std::string job_json(const std::vector<formats::AnimationClip>& clips) {
    // Two bytes for the brackets plus one per clip for its comma (one more than needed). If
    // clip_json_size is at least what append_clip_json writes, the appends below never reallocate.
    std::size_t room = 2;
    for (const auto& clip : clips) room += formats::clip_json_size(clip) + 1;
    std::string out;
    out.reserve(room);
    out.push_back('[');
    for (const auto& clip : clips) {
        // A size above 1 means a clip follows the opening bracket, so the first clip gets no
        // leading comma.
        if (out.size() > 1) out.push_back(',');
        formats::append_clip_json(out, clip);
    }
    out.push_back(']');
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // libvips must be initialised before any texture is decoded or encoded; a non-zero result
    // means it failed.
    if (VIPS_INIT(argv[0])) return 1;
    std::printf("Generating inputs (%d materials of 3 textures at %dx%d; %d clips of %d bones x %d keyframes) ...\n",
                MATERIALS, TEXTURE_SIDE, TEXTURE_SIDE, CLIPS, BONES, KEYFRAMES);
    // The inputs are generated once here, outside any timed loop, and live until main returns,
    // after the benchmarks have run.
    const std::string jpeg_materials = materials_glb("jpeg");
    const std::string png_materials = materials_glb("png");
    const std::string clips = clips_glb();
    std::printf("materials GLB: %.1f MB with JPEG textures, %.1f MB with PNG textures; clips GLB: %.1f MB; %u hardware threads\n",
                static_cast<double>(jpeg_materials.size()) / 1e6, static_cast<double>(png_materials.size()) / 1e6,
                static_cast<double>(clips.size()) / 1e6, std::thread::hardware_concurrency());

    for (const auto& [name, glb] : {std::pair{"extract_materials/jpeg_sources", &jpeg_materials},
                                    std::pair{"extract_materials/png_sources", &png_materials}}) {
        // The lambda captures a pointer to the GLB string so each benchmark reads the input
        // without holding its own copy.
        benchmark::RegisterBenchmark(name, [glb](benchmark::State& state) {
            std::size_t bytes = 0;
            for (auto _ : state) {
                const auto materials = formats::extract_materials(*glb);
                if (materials.size() != MATERIALS) state.SkipWithError("wrong material count");
                // The total is reset on each iteration, so the counter reports the PNG bytes of
                // one extraction rather than a sum over iterations.
                bytes = 0;
                for (const auto& material : materials)
                    for (const auto& [kind, image] : material.textures()) bytes += image->content.size();
            }
            state.counters["png_MB"] = static_cast<double>(bytes) / 1e6;
        })->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->MeasureProcessCPUTime()->UseRealTime();
    }
    benchmark::RegisterBenchmark("bake_and_serialise/32_clips_25000_poses", [&](benchmark::State& state) {
        std::size_t text_bytes = 0;
        for (auto _ : state) {
            const auto baked = formats::extract_animations(clips);
            // Only the first clip's keyframe count is checked against KEYFRAMES.
            if (baked.size() != CLIPS || baked.front().keyframes.size() != KEYFRAMES) state.SkipWithError("unexpected clips");
            text_bytes = job_json(baked).size();
        }
        state.counters["json_MB"] = static_cast<double>(text_bytes) / 1e6;
    })->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->MeasureProcessCPUTime()->UseRealTime();
    // The bake alone, without serialisation; comparing it with the run above gives the cost of
    // writing the JSON. DoNotOptimize keeps the result from being discarded.
    benchmark::RegisterBenchmark("bake/32_clips_25000_poses", [&](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(formats::extract_animations(clips));
    })->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->MeasureProcessCPUTime()->UseRealTime();

    // Benchmarks are registered before Initialize, which parses the benchmark flags from argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
