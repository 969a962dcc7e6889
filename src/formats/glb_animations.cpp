// Every formula is evaluated as written, left to right (the unit is built without floating-point
// contraction), so that baked poses agree to the last bit wherever the bridge runs.
#include "formats/glb_animations.hpp"

#include "formats/glb_document.hpp"
#include "formats/parallel_jobs.hpp"
#include "formats/read_failure.hpp"
#include "support/numbers.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

namespace zelvo::formats {
namespace {

// Samples per second added to the timeline when any kept channel is a cubic spline; the warning in
// timeline states the same rate.
constexpr double CUBIC_SAMPLE_RATE = 30.0;
// Matrix column lengths at or below this fail the decomposition, which divides each column by its
// length.
constexpr double MIN_AXIS_SCALE = 1e-08;
// Keyframe times and the clip duration are rounded to this many decimal places; sampling itself
// uses the unrounded time.
constexpr int TIME_PLACES = 6;

constexpr const char* CHANNEL_INVALID = "GLB animation channel is invalid.";
constexpr const char* NOT_FINITE = "GLB animation contains a number that is not finite.";
constexpr const char* HIERARCHY_CYCLE = "GLB node hierarchy contains a cycle.";

enum class Interpolation { step, linear, cubic };

// Key times read from an input accessor, with the first fault found in them.
struct KeyTimes {
    std::vector<double> values;
    // Stored rather than thrown: read_channels reports it only for a channel it keeps, and only
    // after that channel's counts match.
    const char* fault = nullptr;
};

struct Channel {
    std::size_t node;
    bool rotation;  // else translation
    Interpolation interpolation;
    // Shared by every channel whose sampler names the same input accessor; timeline relies on this
    // pointer identity to add shared times once.
    std::shared_ptr<const KeyTimes> times;
    std::shared_ptr<const AccessorRows> values;  // three rows per key for cubic splines: in-tangent, value, out-tangent
};

// Accessors read once per animation: samplers and channels may share them, and a copy per channel
// would multiply the file's size by the number of channels that name it.
class AccessorCache {
public:
    explicit AccessorCache(const GlbDocument& glb) : glb_(glb) {}

    // The first request for an index reads the accessor; later requests from any sampler or
    // channel of the animation get the same rows.
    std::shared_ptr<const AccessorRows> rows(JsonInteger index) {
        auto& cached = rows_[index];
        if (!cached) cached = std::make_shared<const AccessorRows>(read_accessor(glb_.document, glb_.binary, index));
        return cached;
    }

    // Keyed by the input accessor index, taking column 0 of each row. Non-finite values are
    // checked first; then any adjacent pair that decreases is an ordering fault, while equal
    // neighbours pass, so {0, 1, 1, 2} is accepted and {0, 2, 1} is not.
    std::shared_ptr<const KeyTimes> times(JsonInteger index, const AccessorRows& input) {
        auto& cached = times_[index];
        if (cached) return cached;
        KeyTimes times;
        times.values.resize(input.size());
        for (std::size_t i = 0; i < times.values.size(); ++i) times.values[i] = input[i][0];
        if (!std::all_of(times.values.begin(), times.values.end(), [](double t) { return std::isfinite(t); })) {
            times.fault = NOT_FINITE;
        } else if (std::adjacent_find(times.values.begin(), times.values.end(), std::greater<>()) != times.values.end()) {
            times.fault = "GLB animation keyframe times are not ordered.";
        }
        cached = std::make_shared<const KeyTimes>(std::move(times));
        return cached;
    }

private:
    const GlbDocument& glb_;
    std::map<JsonInteger, std::shared_ptr<const AccessorRows>> rows_;
    std::map<JsonInteger, std::shared_ptr<const KeyTimes>> times_;
};

// A member of an array or object as an array, or an empty array when absent; nullptr when present but
// of another type.
const Json* array_or_empty(const Json& object, const char* key) {
    static const Json EMPTY = Json::array();
    const auto it = object.find(key);
    if (it == object.end()) return &EMPTY;
    return it->is_array() ? &*it : nullptr;
}

// A JSON number, or a string holding a decimal number.
std::optional<double> number_value(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return text::parse_decimal_number(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Any missing member, wrong length or non-numeric element returns the whole fallback, never a
// partly filled vector.
template <std::size_t N>
std::array<double, N> vector_member(const Json& node, const char* key, const std::array<double, N>& fallback) {
    const auto it = node.find(key);
    if (it == node.end() || !it->is_array() || it->size() != N) return fallback;
    std::array<double, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        const auto value = number_value((*it)[i]);
        if (!value) return fallback;
        out[i] = *value;
    }
    return out;
}

// Splits a 16-entry matrix into translation (the last column), per-axis scale (the lengths of the
// first three columns) and a rotation from those columns divided by their scales. Any entry that
// is neither a number nor a numeric string fails. For the identity, each scale is 1, the trace is
// 3, s = 4 and the rotation is {0, 0, 0, 1}.
Transform decompose_matrix(const Json& matrix) {
    std::array<double, 16> e;
    for (std::size_t k = 0; k < 16; ++k) {
        const auto value = number_value(matrix[k]);
        if (!value) fail("GLB node matrix holds an entry that is not a number.");
        e[k] = *value;
    }
    // Column-major: element k is column k / 4, row k % 4.
    const auto at = [&](std::size_t row, std::size_t column) { return e[column * 4 + row]; };
    Transform t;
    t.translation = {e[12], e[13], e[14]};
    for (std::size_t c = 0; c < 3; ++c)
        t.scale[c] = std::sqrt(at(0, c) * at(0, c) + at(1, c) * at(1, c) + at(2, c) * at(2, c));
    if (t.scale[0] <= MIN_AXIS_SCALE || t.scale[1] <= MIN_AXIS_SCALE || t.scale[2] <= MIN_AXIS_SCALE)
        fail("GLB joint matrix contains a zero scale.");
    const auto r = [&](std::size_t row, std::size_t column) { return at(row, column) / t.scale[column]; };
    const double trace = r(0, 0) + r(1, 1) + r(2, 2);
    Quaternion q;
    // Here s = 4w with w = sqrt(trace + 1) / 2 above 0.5, so the divisions stay well away from
    // zero.
    if (trace > 0.0) {
        const double s = 2.0 * std::sqrt(trace + 1.0);
        q = {(r(2, 1) - r(1, 2)) / s, (r(0, 2) - r(2, 0)) / s, (r(1, 0) - r(0, 1)) / s, s / 4.0};
    } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2));
        q = {s / 4.0, (r(0, 1) + r(1, 0)) / s, (r(0, 2) + r(2, 0)) / s, (r(2, 1) - r(1, 2)) / s};
    } else if (r(1, 1) > r(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2));
        q = {(r(0, 1) + r(1, 0)) / s, s / 4.0, (r(1, 2) + r(2, 1)) / s, (r(0, 2) - r(2, 0)) / s};
    } else {
        const double s = 2.0 * std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1));
        q = {(r(0, 2) + r(2, 0)) / s, (r(1, 2) + r(2, 1)) / s, s / 4.0, (r(1, 0) - r(0, 1)) / s};
    }
    // Normalised because the scaled-down columns need not be exactly orthonormal.
    t.rotation = normalize_quaternion(q);
    return t;
}

// Non-object nodes get the default transform. A 16-entry matrix array wins over translation,
// rotation and scale; otherwise each of those three falls back to the default on its own, and the
// rotation is normalised even when given.
Transform rest_transform(const Json& node) {
    if (!node.is_object()) return {};
    const auto matrix = node.find("matrix");
    if (matrix != node.end() && matrix->is_array() && matrix->size() == 16) return decompose_matrix(*matrix);
    Transform t;
    t.translation = vector_member<3>(node, "translation", t.translation);
    t.rotation = normalize_quaternion(vector_member<4>(node, "rotation", t.rotation));
    t.scale = vector_member<3>(node, "scale", t.scale);
    return t;
}

// Matches upper-case names only; read_channels upper-cases the member first, so "linear" is
// accepted too.
std::optional<Interpolation> interpolation_of(const std::string& name) {
    if (name == "STEP") return Interpolation::step;
    if (name == "LINEAR") return Interpolation::linear;
    if (name == "CUBICSPLINE") return Interpolation::cubic;
    return std::nullopt;
}

// A member converted to an integer; the channel is invalid without it.
JsonInteger integer_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) fail(CHANNEL_INVALID);
    const auto value = to_json_integer(*it);
    if (!value) fail(CHANNEL_INVALID);
    return *value;
}

struct ChannelScan {
    std::vector<Channel> kept;
    std::vector<std::string> warnings;
};

// Every channel's target, node index, sampler and both accessors are validated and read before the
// joint and path filters, so a malformed channel fails the animation even when it would have been
// skipped. Only joint channels with a rotation or translation path are kept; their interpolation,
// key counts, key times and output width are then checked in that order.
ChannelScan read_channels(const Json& animation, const GlbDocument& glb, const std::vector<bool>& is_joint) {
    AccessorCache accessors(glb);
    const Json* samplers = array_or_empty(animation, "samplers");
    const Json* channels = array_or_empty(animation, "channels");
    if (!samplers || !channels) fail("GLB animation samplers or channels are invalid.");
    ChannelScan scan;
    std::size_t skipped = 0;
    for (const Json& entry : *channels) {
        if (!entry.is_object()) fail(CHANNEL_INVALID);
        const auto target = entry.find("target");
        if (target == entry.end() || !target->is_object() || !target->contains("path")) fail(CHANNEL_INVALID);
        const JsonInteger node = integer_of(*target, "node");
        if (node < 0 || node >= static_cast<JsonInteger>(is_joint.size())) fail(CHANNEL_INVALID);
        const std::string path = json_text::as_text((*target)["path"]);
        // A missing sampler member, or one converted_index rejects for this sampler count, is
        // invalid.
        const auto sampler_index = entry.contains("sampler") ? converted_index(entry["sampler"], samplers->size()) : std::nullopt;
        if (!sampler_index || !(*samplers)[*sampler_index].is_object()) fail(CHANNEL_INVALID);
        const Json& sampler = (*samplers)[*sampler_index];
        const auto interpolation_member = sampler.find("interpolation");
        // An absent interpolation means LINEAR; upper-casing makes the match case-insensitive.
        const std::string interpolation = text::to_upper(
            interpolation_member == sampler.end() ? std::string("LINEAR") : json_text::as_text(*interpolation_member));
        const JsonInteger input_index = integer_of(sampler, "input");
        const auto input = accessors.rows(input_index);
        auto output = accessors.rows(integer_of(sampler, "output"));

        // Non-joint channels only add to the count in the summary warning after the loop.
        if (!is_joint[static_cast<std::size_t>(node)]) {
            ++skipped;
            continue;
        }
        // At most one scale warning per animation, however many scale tracks it has.
        if (path == "scale") {
            if (std::find(scan.warnings.begin(), scan.warnings.end(), SCALE_TRACK_WARNING) == scan.warnings.end())
                scan.warnings.emplace_back(SCALE_TRACK_WARNING);
            continue;
        }
        // Other paths, such as morph weights, are dropped without a warning.
        if (path != "rotation" && path != "translation") continue;
        const auto kind = interpolation_of(interpolation);
        if (!kind) fail("Unsupported GLB animation interpolation: " + interpolation);

        auto times = accessors.times(input_index, *input);
        // Cubic splines need three output rows per key: 4 keys need 12 rows, against 4 for any
        // other interpolation.
        const std::size_t rows_per_key = *kind == Interpolation::cubic ? 3 : 1;
        if (times->values.empty() || output->size() != times->values.size() * rows_per_key)
            fail("GLB animation sampler has mismatched input and output counts.");
        if (times->fault) fail(times->fault);
        const bool rotation = path == "rotation";
        // Rotation rows need four values, translation rows three.
        if (output->width < (rotation ? 4u : 3u)) fail("GLB animation sampler output is too narrow for its path.");
        scan.kept.push_back({static_cast<std::size_t>(node), rotation, *kind, std::move(times), std::move(output)});
    }
    if (skipped > 0)
        scan.warnings.push_back("Skipped " + std::to_string(skipped) + " animation channels that do not target skin joints.");
    return scan;
}

Quaternion row_value(const AccessorRows& rows, std::size_t row) {
    const auto values = rows[row];
    return {values[0], values[1], values[2], values.size() > 3 ? values[3] : 0.0};
}

// The channel's value at time t; a rotation's first four components, a translation's first three.
Quaternion sample(const Channel& channel, double t) {
    const bool cubic = channel.interpolation == Interpolation::cubic;
    const std::vector<double>& times = channel.times->values;
    const auto key_value = [&](std::size_t key) { return row_value(*channel.values, cubic ? 3 * key + 1 : key); };
    const auto after = std::upper_bound(times.begin(), times.end(), t);
    if (after == times.begin()) return key_value(0);
    const auto i = static_cast<std::size_t>(after - times.begin()) - 1;
    if (after == times.end() || channel.interpolation == Interpolation::step) return key_value(i);
    // times[i] <= t < times[i + 1], so the interval is never empty.
    const double start = times[i], end = times[i + 1];
    const double alpha = (t - start) / (end - start);
    const Quaternion first = key_value(i), second = key_value(i + 1);
    // Cubic Hermite basis with both tangents scaled by the interval length d, applied to all four
    // components; a rotation's result is normalised only later, by animated_transform.
    if (cubic) {
        const Quaternion out_tangent = row_value(*channel.values, 3 * i + 2);
        const Quaternion in_tangent = row_value(*channel.values, 3 * (i + 1));
        const double d = end - start, a2 = alpha * alpha, a3 = alpha * alpha * alpha;
        Quaternion result;
        for (std::size_t c = 0; c < 4; ++c)
            result[c] = (2.0 * a3 - 3.0 * a2 + 1.0) * first[c] + (a3 - 2.0 * a2 + alpha) * out_tangent[c] * d +
                        (-2.0 * a3 + 3.0 * a2) * second[c] + (a3 - a2) * in_tangent[c] * d;
        return result;
    }
    // Rotations interpolate by slerp; translations linearly per component.
    if (channel.rotation) return slerp(first, second, alpha);
    Quaternion result;
    for (std::size_t c = 0; c < 4; ++c) result[c] = first[c] + (second[c] - first[c]) * alpha;
    return result;
}

// Channels apply in scan order, so a later channel of the same kind on a node overrides an earlier
// one; components without a channel, and scale always, keep the rest value.
Transform animated_transform(const Transform& rest, const std::vector<const Channel*>& channels, double t) {
    Transform out = rest;
    for (const Channel* channel : channels) {
        const Quaternion value = sample(*channel, t);
        if (channel->rotation) {
            out.rotation = normalize_quaternion(value);
        } else {
            out.translation = {value[0], value[1], value[2]};
        }
    }
    return out;
}

// Merges the kept channels' key times into one sorted list without repeats. Cubic tracks add
// samples at 1/30 s steps up to the duration; when the distinct times exceed the budget, they are
// replaced by budget evenly spaced times from 0 to the duration. Each of these two cases adds its
// warning.
std::vector<double> timeline(const std::vector<Channel>& channels, std::int64_t budget, std::vector<std::string>& warnings) {
    // Channels that share their key times add them once.
    std::set<const KeyTimes*> added;
    std::vector<double> times;
    for (const auto& channel : channels)
        if (added.insert(channel.times.get()).second) times.insert(times.end(), channel.times->values.begin(), channel.times->values.end());
    // Equal times count once, the first one kept (0.0 and -0.0 are equal).
    std::stable_sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    // Every kept channel has at least one key and bake does not call this without channels, so
    // times is not empty; its last value is the largest key time.
    const double duration = times.back();

    bool resample = times.size() > static_cast<std::size_t>(budget);
    const bool cubic = std::any_of(channels.begin(), channels.end(),
                                   [](const Channel& c) { return c.interpolation == Interpolation::cubic; });
    if (cubic && duration > 0.0) {
        // For a duration of 1.01 s, ceil(30.3) = 31, so k runs from 0 to 31 and the last sample,
        // 31/30 ≈ 1.033, is clamped to 1.01.
        const double samples = std::ceil(duration * CUBIC_SAMPLE_RATE);
        // Beyond the budget, the samples alone are more distinct times than the budget allows and the
        // whole timeline is replaced by evenly spaced times: there is no need to list them.
        if (samples > static_cast<double>(budget)) {
            resample = true;
        } else {
            const auto n = static_cast<std::int64_t>(samples);
            for (std::int64_t k = 0; k <= n; ++k) times.push_back(std::min(static_cast<double>(k) / CUBIC_SAMPLE_RATE, duration));
            std::stable_sort(times.begin(), times.end());
            times.erase(std::unique(times.begin(), times.end()), times.end());
            resample = times.size() > static_cast<std::size_t>(budget);
        }
        warnings.emplace_back("CUBICSPLINE tracks were baked at 30 FPS for Roblox playback.");
    }
    if (resample) {
        // For a budget of 5 and a duration of 2 the times are 0, 0.5, 1, 1.5, 2; k = budget - 1
        // gives the duration itself.
        times.resize(static_cast<std::size_t>(budget));
        for (std::int64_t k = 0; k < budget; ++k)
            times[static_cast<std::size_t>(k)] = (duration * static_cast<double>(k)) / static_cast<double>(budget - 1);
        warnings.push_back("Animation was resampled to " + std::to_string(budget) +
                           " keyframes to fit the Studio transfer limit.");
    }
    // A clip whose first key lies after 0 gets a frame at 0, where sample returns each channel's
    // first key value.
    if (times.front() > 0.0) times.insert(times.begin(), 0.0);
    return times;
}

// Non-empty string names are cut to MAX_CLIP_NAME_LENGTH code points; other nodes become Bone_
// followed by the node index.
std::string bone_name(const Json& node, std::size_t index) {
    if (node.is_object()) {
        const auto name = node.find("name");
        if (name != node.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
            return text::truncate_code_points(name->get_ref<const std::string&>(), MAX_CLIP_NAME_LENGTH);
    }
    return "Bone_" + std::to_string(index);
}

// Names json_text::truthy rejects fall back to a one-based number, so array entry 0 becomes
// Animation_1.
std::string clip_name(const Json& animation, std::size_t index) {
    const auto name = animation.find("name");
    const std::string text = name != animation.end() && json_text::truthy(*name) ? json_text::as_text(*name)
                                                                                 : "Animation_" + std::to_string(index + 1);
    return text::truncate_code_points(text, MAX_CLIP_NAME_LENGTH);
}

// Only a boolean true at extras.loop counts as looped.
bool is_looped(const Json& animation) {
    const auto extras = animation.find("extras");
    if (extras == animation.end() || !extras->is_object()) return false;
    const auto loop = extras->find("loop");
    return loop != extras->end() && loop->is_boolean() && loop->get<bool>();
}

// Built once in extract_animations and read by every bake job; each member is indexed by node
// index.
struct Scene {
    const Json& nodes;
    std::vector<bool> is_joint;
    std::vector<std::optional<std::int64_t>> parent;
    std::vector<Transform> rest;
};

// Returns nullopt, dropping the scan's warnings, when no channel was kept. Bones follow
// skeleton.nodes from build_skeleton over the animated nodes with the scene's parent and joint
// lookups. A bone's easing is constant when any of its channels is STEP, else linear, baked cubic
// tracks included.
std::optional<AnimationClip> bake(const Json& animation, std::size_t index, const GlbDocument& glb, const Scene& scene) {
    ChannelScan scan = read_channels(animation, glb, scene.is_joint);
    if (scan.kept.empty()) return std::nullopt;

    std::vector<std::int64_t> animated;
    for (const auto& channel : scan.kept) animated.push_back(static_cast<std::int64_t>(channel.node));
    const Skeleton skeleton = build_skeleton(
        animated, {[&](std::int64_t node) { return scene.parent[static_cast<std::size_t>(node)]; },
                   [&](std::int64_t node) { return scene.is_joint[static_cast<std::size_t>(node)]; },
                   scene.is_joint.size(), HIERARCHY_CYCLE});

    AnimationClip clip;
    std::vector<std::vector<const Channel*>> channels_of(skeleton.nodes.size());
    std::vector<Easing> easing(skeleton.nodes.size(), Easing::linear);
    for (std::size_t b = 0; b < skeleton.nodes.size(); ++b) {
        const auto node = static_cast<std::size_t>(skeleton.nodes[b]);
        clip.bones.push_back({bone_name(scene.nodes[node], node), skeleton.parents[b]});
        for (const auto& channel : scan.kept) {
            if (channel.node != node) continue;
            channels_of[b].push_back(&channel);
            if (channel.interpolation == Interpolation::step) easing[b] = Easing::constant;
        }
    }
    if (has_case_insensitive_duplicates(clip.bones)) scan.warnings.emplace_back(DUPLICATE_BONE_NAMES_WARNING);

    // The keyframe budget passed to timeline is pose_budget of the bone count.
    const std::vector<double> times = timeline(scan.kept, pose_budget(clip.bones.size()), scan.warnings);
    for (const double t : times) {
        Keyframe keyframe{numbers::round_decimal(t, TIME_PLACES), {}, easing};
        keyframe.transforms.reserve(skeleton.nodes.size());
        for (std::size_t b = 0; b < skeleton.nodes.size(); ++b) {
            const Transform& rest = scene.rest[static_cast<std::size_t>(skeleton.nodes[b])];
            // Each keyframe stores the animated pose as finite_pose_delta against the rest
            // transform, with NOT_FINITE as its error message.
            keyframe.transforms.push_back(finite_pose_delta(rest, animated_transform(rest, channels_of[b], t), NOT_FINITE));
        }
        clip.keyframes.push_back(std::move(keyframe));
    }
    clip.name = clip_name(animation, index);
    clip.source = "GLB";
    // The duration is the timeline's last time, rounded like the keyframe times.
    clip.duration = numbers::round_decimal(times.back(), TIME_PLACES);
    clip.looped = is_looped(animation);
    clip.warnings = std::move(scan.warnings);
    return clip;
}

}  // namespace

// Reads the GLB, marks skin joints and parents, computes every node's rest transform, then bakes
// each animation on worker threads into clips in array order. Returns no clips when there is no
// non-empty animations array or no skin lists an integer joint.
std::vector<AnimationClip> extract_animations(std::string_view content) {
    const GlbDocument glb = read_glb(content);
    const Json& document = glb.document;
    const auto animations = document.find("animations");
    if (animations == document.end() || !animations->is_array() || animations->empty()) return {};
    if (animations->size() > MAX_CLIPS) fail("GLB contains more than 32 animation clips.");

    const Json* nodes = array_or_empty(document, "nodes");
    const Json* skins = array_or_empty(document, "skins");
    if (!nodes || !skins) fail("GLB animation nodes or skins are invalid.");

    Scene scene{*nodes, std::vector<bool>(nodes->size(), false), std::vector<std::optional<std::int64_t>>(nodes->size()), {}};
    bool any_joint = false;
    for (const Json& skin : *skins) {
        const auto joints = skin.is_object() ? skin.find("joints") : skin.end();
        if (!skin.is_object() || joints == skin.end() || !joints->is_array()) continue;
        for (const Json& joint : *joints) {
            // Non-integer joint entries are ignored, but an integer outside the node array is
            // fatal.
            if (!joint.is_number_integer()) continue;
            const auto index = strict_index(joint, nodes->size());
            if (!index) fail("GLB skin joint is outside the node array.");
            scene.is_joint[*index] = true;
            any_joint = true;
        }
    }
    if (!any_joint) return {};

    for (std::size_t p = 0; p < nodes->size(); ++p) {
        const Json& node = (*nodes)[p];
        const auto children = node.is_object() ? node.find("children") : node.end();
        if (!node.is_object() || children == node.end() || !children->is_array()) continue;
        for (const Json& child : *children) {
            if (!child.is_number_integer()) continue;
            // Children outside the node array are ignored; a node listed by several parents keeps
            // the last parent in node order.
            if (const auto index = strict_index(child, nodes->size())) scene.parent[*index] = static_cast<std::int64_t>(p);
        }
    }
    scene.rest.reserve(nodes->size());
    // Computed for every node, so a bad matrix on any node fails extraction even if no animation
    // touches it.
    for (const Json& node : *nodes) scene.rest.push_back(rest_transform(node));

    // Animations bake on worker threads; the first failure in animation order is the one reported.
    std::vector<std::optional<AnimationClip>> baked(animations->size());
    // Each job writes only its own slot of baked; glb and scene are only read while the jobs run.
    const auto failures = run_parallel_jobs(animations->size(), [&](std::size_t a) {
        const Json& animation = (*animations)[a];
        // Non-object entries produce no clip but keep their index, so fallback names still follow
        // array position.
        if (animation.is_object()) baked[a] = bake(animation, a, glb, scene);
    });
    std::vector<AnimationClip> clips;
    for (std::size_t a = 0; a < baked.size(); ++a) {
        // Checked in animation order, so the first failing animation's error is thrown even when
        // later ones baked.
        if (failures[a]) std::rethrow_exception(failures[a]);
        if (baked[a]) clips.push_back(std::move(*baked[a]));
    }
    return clips;
}

}  // namespace zelvo::formats
