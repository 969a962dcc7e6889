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

// glTF files may claim counts far beyond 64 bits (a long decimal string, a number such as 3e19): they
// are counted exactly in 128 bits, and a claim beyond even that is held at TRIANGLE_COUNT_CEILING.
using TriangleCount = __int128;
inline constexpr TriangleCount TRIANGLE_COUNT_CEILING = static_cast<TriangleCount>(~static_cast<unsigned __int128>(0) >> 1);

struct MeshTriangleCount {
    std::string name;
    TriangleCount triangles = 0;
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
