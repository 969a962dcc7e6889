// PBR materials of a binary FBX: images embedded in Video objects or shipped beside the model in its ZIP,
// sorted into texture kinds by the material property or texture name they are connected through.
#pragma once

#include "core/models.hpp"
#include "formats/glb_materials.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace zelvo::formats {

// The texture kind of a material property or texture name ("DiffuseColor" -> "color", "NormalMap" ->
// "normal"), or nullopt when the name names none.
std::optional<std::string_view> _map_kind(std::string_view name);

// The materials with at least one classified texture, in the order of their records. `attachments` are
// the image files from the model's ZIP (path, bytes), in archive order. Throws BridgeError, including the
// FBX reader's errors.
std::vector<PbrMaterial> extract_fbx_materials(std::string_view content, const Attachments& attachments = {});

}  // namespace zelvo::formats
