// Bakes the skin animations of a GLB into animation clips, one per glTF animation.
#pragma once

#include "formats/animation_clip.hpp"

#include <string_view>
#include <vector>

namespace zelvo::formats {

// The clips (possibly none) in the order of the document's animations. Throws BridgeError, including
// the GLB reader's errors.
std::vector<AnimationClip> extract_animations(std::string_view content);

}  // namespace zelvo::formats
