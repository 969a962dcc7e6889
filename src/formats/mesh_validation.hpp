// Counts the triangles of every mesh in a model (FBX, GLB, glTF JSON, OBJ) and refuses models with a
// mesh over Roblox's per-mesh limit before they are uploaded.
#pragma once

#include "core/models.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::formats {

inline constexpr std::int64_t MAX_TRIANGLES_PER_MESH = 20000;

inline constexpr std::string_view QUELLFORM_GUIDANCE =
    "Recommended: keep each mesh at or below 20,000 triangles. Choose Quellform mode in Zelvo Studio for "
    "Roblox imports.";

struct MeshTriangleCount {
    std::string name;
    std::int64_t triangles = 0;  // held at INT64_MAX when a file claims more
    bool operator==(const MeshTriangleCount&) const = default;
};

// One entry per mesh, in the format's order. Throws BridgeError (and the GLB and FBX reader errors)
// when the model is malformed.
std::vector<MeshTriangleCount> mesh_triangle_counts(ModelFormat format, std::string_view content);
std::vector<MeshTriangleCount> mesh_triangle_counts(const ModelFile& model);

// The counts when every mesh is within the limit or the model cannot be counted at all; throws
// MeshLimitError (422) naming the first mesh over the limit.
std::vector<MeshTriangleCount> validate_mesh_triangle_limit(const ModelFile& model);

// Throws MeshLimitError (422) naming the first mesh over the limit; returns when there is none.
void check_triangle_limit(const std::vector<MeshTriangleCount>& counts);

}  // namespace zelvo::formats
