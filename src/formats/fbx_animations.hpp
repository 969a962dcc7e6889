// Bakes the skeletal animation of a binary FBX into animation clips, one per animation stack.
#pragma once

#include "formats/animation_clip.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelvo::formats {

inline constexpr std::int64_t FBX_TICKS_PER_SECOND = 46'186'158'000;

// Clips (possibly none) in the order of the stacks; duplicate stacks dropped, names made unique, at most
// MAX_CLIPS. ASCII FBX gives none. Throws BridgeError, including the FBX reader's errors.
std::vector<AnimationClip> extract_fbx_animations(std::string_view content);

// Ticks to seconds as one correctly rounded quotient (exact below 2^53 ticks, about 54 hours).
double fbx_ticks_to_seconds(std::int64_t ticks);

}  // namespace zelvo::formats
