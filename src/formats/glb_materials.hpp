// PBR materials of a model: upload-ready PNG images of each material's textures and the mesh parts the
// material belongs to. The records are shared with the FBX material extractor.
#pragma once

#include "core/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::formats {

// A best-effort link from a material to a mesh part that Roblox creates for the model.
struct MaterialBinding {
    std::int64_t mesh_part_index = 0;
    std::vector<std::string> target_names;  // the mesh's name and the names of the nodes showing it
    bool operator==(const MaterialBinding&) const = default;
};

struct PbrMaterial {
    std::string name;
    std::optional<ImageFile> color;
    std::optional<ImageFile> normal;
    std::optional<ImageFile> metalness;
    std::optional<ImageFile> roughness;
    std::string alpha_mode = "OPAQUE";
    std::vector<MaterialBinding> bindings;

    // The images present, by kind ("color", "normal", "metalness", "roughness"), in that order.
    std::vector<std::pair<std::string_view, const ImageFile*>> textures() const;
};

// The materials of a GLB that have at least one texture, in the order of its materials array. Throws
// BridgeError, including the GLB reader's errors.
std::vector<PbrMaterial> extract_materials(std::string_view content);

// The first material extract_materials gives, or nullopt.
std::optional<PbrMaterial> extract_single_material(std::string_view content);

}  // namespace zelvo::formats
