// Small hostile model files, generated: each made a reader allocate or work far beyond the file's size
// until the reader was bounded. The unit tests check each one's answer; the model inspector and the bridge
// get all of them (models()) under a memory limit.
#pragma once

#include "formats/fbx_scene.hpp"
#include "formats/gltf_builder.hpp"
#include "formats/model_builders.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::testing::hostile {

// Binary FBX in which each 27-byte step holds a record whose only child ends at the end of the file,
// past its parent: the rest of the file was read once as the child's children and once more after the
// parent, so every step doubled the records read (24 steps: 16 M records from 675 bytes).
inline std::string fbx_children_past_parent(int steps) {
    constexpr std::size_t STEP = 27;
    std::string out = fbx::file_start(7400);
    const std::size_t end = out.size() + STEP * static_cast<std::size_t>(steps);
    for (int i = 0; i < steps; ++i) {
        const std::size_t start = out.size();
        out += fbx::record_header(7400, start + STEP, 0, 0, 0);
        out += fbx::record_header(7400, end, 0, 0, 1) + "B";
    }
    return out;
}

// Binary FBX of `records` records that each end right after an "S" property's length field claiming
// 4 GiB: each one's text was the whole rest of the file (288 KB: 2.3 GB of copies).
inline std::string fbx_overlapping_text(std::size_t records) {
    std::string out = fbx::file_start(7400);
    for (std::size_t i = 0; i < records; ++i) {
        const std::size_t start = out.size();
        out += fbx::record_header(7400, start + 18, 1, 5, 0) + "S" + le<std::uint32_t>(0xFFFFFFFF);
    }
    return out;
}

// Binary FBX of `arrays` records with one compressed "i" array each: a stream of nothing padded to
// 1 KiB that declares as many elements as 1 KiB can inflate to. Every array kept a 1 MB buffer.
inline std::string fbx_padded_streams(std::size_t arrays) {
    constexpr std::uint32_t STORED = 1024;
    std::string stored = zlib_compress("");
    stored.resize(STORED, '\0');
    const std::string property = fbx::tagged('i', le<std::uint32_t>(STORED * 1032 / 4) + le<std::uint32_t>(1) +
                                                      le<std::uint32_t>(STORED) + stored);
    std::vector<fbx::Node> records(arrays, fbx::Node{"A", {property}, {}});
    return fbx::write(records);
}

// GLB with `joints` joints whose translation channels all use one sampler of `keys` keys, its times
// running from 0 to 1 s: each channel copied the sampler's accessors (16 MB x 40 channels: 1.8 GB).
inline std::string glb_shared_accessor(int joints, std::size_t keys) {
    GltfBuilder b;
    std::vector<float> times(keys), values(keys * 3);
    for (std::size_t k = 0; k < keys; ++k) {
        times[k] = static_cast<float>(k) / static_cast<float>(keys);
        values[k * 3] = static_cast<float>(k);
    }
    Json nodes = Json::array(), skin_joints = Json::array(), channels = Json::array();
    for (int j = 0; j < joints; ++j) {
        std::string name = "J";  // appended: GCC 12 misreports "J" + std::string
        name += std::to_string(j);
        nodes.push_back({{"name", std::move(name)}});
        skin_joints.push_back(j);
        channels.push_back({{"sampler", 0}, {"target", {{"node", j}, {"path", "translation"}}}});
    }
    const Json sampler{{"input", b.floats(times, "SCALAR")}, {"output", b.floats(values, "VEC3")}};
    b.document["nodes"] = std::move(nodes);
    b.document["skins"] = Json::array({{{"joints", std::move(skin_joints)}}});
    b.document["animations"] = Json::array({{{"samplers", Json::array({sampler})}, {"channels", std::move(channels)}}});
    return b.glb();
}

// Binary FBX with `limbs` limbs whose translation curve nodes are all fed by one curve of `keys` keys
// over one second: the curve was read again for every curve node.
inline std::string fbx_shared_curve(int limbs, std::size_t keys) {
    FbxScene scene;
    const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND});
    std::vector<std::int64_t> ticks(keys);
    std::vector<float> values(keys);
    for (std::size_t k = 0; k < keys; ++k) {
        ticks[k] = SECOND / static_cast<std::int64_t>(keys) * static_cast<std::int64_t>(k);
        values[k] = static_cast<float>(k);
    }
    const auto first = scene.limb("B0");
    const auto curve = scene.curve(stack, first, "Lcl Translation", 'X', ticks, values);
    for (int i = 1; i < limbs; ++i) {
        std::string name = "B";
        name += std::to_string(i);
        scene.connect(curve, scene.curve_node(stack, scene.limb(name), "Lcl Translation"), "d|X");
    }
    return scene.file();
}

// glTF whose only accessor count is written as a number past 64 bits: a file that could not be counted
// passed the triangle check.
inline std::string gltf_count_past_64_bits() {
    return R"({"accessors": [{"count": "99999999999999999999"}], "meshes": [{"name": "M", "primitives": [{"indices": 0}]}]})";
}

struct Model {
    const char* label;
    const char* file_name;
    std::string (*content)();
};

// Each hostile model at a size that took gigabytes, or a count past 64 bits, under the file name the
// programs' memory-limit tests give it.
inline const std::vector<Model>& models() {
    static const std::vector<Model> all = {
        {"FBX children past their parents", "doubling.fbx", [] { return fbx_children_past_parent(24); }},
        {"FBX texts taking the rest of the file", "texts.fbx", [] { return fbx_overlapping_text(16000); }},
        {"FBX padded compressed arrays", "padded.fbx", [] { return fbx_padded_streams(1000); }},
        {"GLB accessor shared by 40 channels", "shared.glb", [] { return glb_shared_accessor(40, 1'000'000); }},
        {"FBX curve shared by 40 curve nodes", "shared.fbx", [] { return fbx_shared_curve(40, 1'000'000); }},
        {"glTF count past 64 bits", "count.gltf", gltf_count_past_64_bits},
    };
    return all;
}

}  // namespace zelvo::testing::hostile
