// The texture kinds an extracted material holds, in its order: what most material tests compare first.
#pragma once

#include "formats/glb_materials.hpp"

#include <string_view>
#include <vector>

namespace zelvo::testing {

inline std::vector<std::string_view> kinds(const formats::PbrMaterial& material) {
    std::vector<std::string_view> out;
    for (const auto& [kind, image] : material.textures()) out.push_back(kind);
    return out;
}

}  // namespace zelvo::testing
