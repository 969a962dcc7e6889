// Builds small GLB files for the material and animation tests: a JSON document plus accessors and
// buffer views over one BIN chunk.
#pragma once

#include "formats/model_builders.hpp"
#include "support/json_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::testing {

struct GltfBuilder {
    Json document = Json::object();
    std::string binary;

    // A buffer view over `bytes`, appended at a 4-byte boundary; returns its index.
    std::int64_t view(std::string_view bytes) {
        binary.append((4 - binary.size() % 4) % 4, '\0');
        Json& views = document["bufferViews"];
        if (views.is_null()) views = Json::array();
        views.push_back({{"buffer", 0}, {"byteOffset", binary.size()}, {"byteLength", bytes.size()}});
        binary += bytes;
        return static_cast<std::int64_t>(views.size()) - 1;
    }

    // Single-precision values as an accessor of `type` ("SCALAR", "VEC3", ...); returns its index.
    std::int64_t floats(const std::vector<float>& values, std::string_view type) {
        const std::size_t width = type == "SCALAR" ? 1 : type == "VEC2" ? 2 : type == "VEC3" ? 3 : type == "VEC4" ? 4 : 16;
        const std::int64_t view_index = view(le_array(std::span<const float>(values)));
        Json& accessors = document["accessors"];
        if (accessors.is_null()) accessors = Json::array();
        accessors.push_back({{"bufferView", view_index}, {"componentType", 5126}, {"type", type},
                             {"count", values.size() / width}});
        return static_cast<std::int64_t>(accessors.size()) - 1;
    }

    // Appends one animation sampler and its channel to animation `animation`. (Members are reached by
    // index: an ordered_json object copies its values when it grows, so references into it go stale.)
    void channel(std::size_t animation, std::int64_t node, std::string_view path, const std::vector<float>& times,
                 const std::vector<float>& values, std::string_view interpolation = "LINEAR") {
        const std::string_view type = path == "rotation" ? "VEC4" : "VEC3";
        Json sampler{{"input", floats(times, "SCALAR")}, {"output", floats(values, type)}, {"interpolation", interpolation}};
        Json& target = document["animations"][animation];
        target["samplers"].push_back(std::move(sampler));
        target["channels"].push_back({{"sampler", target["samplers"].size() - 1}, {"target", {{"node", node}, {"path", path}}}});
    }

    std::string glb() const { return glb::write(json_text::to_wire(document), binary); }
};

}  // namespace zelvo::testing
