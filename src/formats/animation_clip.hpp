// The baked animation clip that the GLB and FBX bakers produce and the Studio job carries, with the
// rules both bakers share: limits, bone order, warnings and the JSON form.
#pragma once

#include "formats/animation_math.hpp"
#include "support/json_text.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::formats {

inline constexpr std::size_t MAX_CLIPS = 32;
// The Studio transfer limit: a clip aims at no more keyframes than this divided by its bones.
inline constexpr std::int64_t MAX_POSES = 25000;
// Names of clips and of GLB bones are cut to this many code points.
inline constexpr std::size_t MAX_CLIP_NAME_LENGTH = 100;

inline constexpr std::string_view SCALE_TRACK_WARNING =
    "Bone scale tracks are not supported by Roblox animation playback.";
inline constexpr std::string_view DUPLICATE_BONE_NAMES_WARNING =
    "Duplicate bone names may be ambiguous in Roblox animation playback.";

enum class Easing { linear, constant };

struct ClipBone {
    std::string name;
    std::int64_t parent = -1;  // index in the clip's bones of the nearest included ancestor, or -1
    bool operator==(const ClipBone&) const = default;
};

struct Keyframe {
    double time = 0.0;                   // seconds, rounded to 6 places
    std::vector<PoseDelta> transforms;   // one per bone, in bone order
    std::vector<Easing> easing;          // one per bone, in bone order
};

struct AnimationClip {
    std::string name;
    std::string source;  // "GLB" or "FBX"
    double duration = 0.0;
    bool looped = false;
    std::vector<ClipBone> bones;
    std::vector<Keyframe> keyframes;
    std::vector<std::string> warnings;
};

// {"name", "source", "duration", "looped", "bones", "keyframes", "warnings"}, in that order; numbers
// keep their exact value (and the sign of zero) through json_text's writers.
Json to_json(const AnimationClip& clip);

// The clip as compact JSON text, exactly json_text::to_wire(to_json(clip)), written directly: a model's
// clips hold hundreds of thousands of numbers. append_clip_json writes it at the end of `out`, so that
// a job's clips can share one buffer (clip_json_size estimates the room a clip takes).
void append_clip_json(std::string& out, const AnimationClip& clip);
std::string clip_json_text(const AnimationClip& clip);
std::size_t clip_json_size(const AnimationClip& clip);

// Appends a number produced by decimal rounding to `places` (at most 7) as json_text::format_double
// writes it; any other number takes the general path.
void append_rounded_number(std::string& out, double value, int places);

// True when the two clips have the same bones and keyframes, every number compared by exact value with
// 0.0 and -0.0 told apart: what comparing the JSON texts of those members gives.
bool same_motion(const AnimationClip& a, const AnimationClip& b);

// The keyframe budget of a clip with this many bones: MAX_POSES / bones, rounded down, at least 2.
std::int64_t pose_budget(std::size_t bone_count);

// True when lower-casing makes two of the names equal.
bool has_case_insensitive_duplicates(const std::vector<ClipBone>& bones);

// The bones of a clip: the animated nodes plus every ancestor of one that is a joint, ordered by depth
// in the whole hierarchy (ties by id), each with the position of its nearest included ancestor.
struct Skeleton {
    std::vector<std::int64_t> nodes;    // node ids in bone order
    std::vector<std::int64_t> parents;  // bone index of the nearest included ancestor, or -1
};

struct Hierarchy {
    std::function<std::optional<std::int64_t>(std::int64_t)> parent_of;
    std::function<bool(std::int64_t)> is_joint;
    std::size_t node_count;           // no ancestor chain is longer: a longer walk has met a cycle
    std::string_view cycle_message;   // the BridgeError raised on a cycle
};

Skeleton build_skeleton(const std::vector<std::int64_t>& animated, const Hierarchy& hierarchy);

// The pose delta of an animated transform, refusing non-finite results with `message`.
PoseDelta finite_pose_delta(const Transform& rest, const Transform& animated, std::string_view message);

}  // namespace zelvo::formats
