// Every formula is evaluated as written, left to right (the unit is built without floating-point
// contraction), so that baked poses agree to the last bit wherever the bridge runs.
#include "formats/fbx_animations.hpp"

#include "formats/fbx_graph.hpp"
#include "formats/parallel_jobs.hpp"
#include "formats/read_failure.hpp"
#include "support/numbers.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace zelvo::formats {
namespace {

// A file with more stacks than this fails in extract_fbx_animations before any baking. Up to this
// many are still baked, even though at most MAX_CLIPS of them survive as clips.
constexpr std::size_t MAX_STACKS = 2 * MAX_CLIPS;
// A scale key that differs from the model's static Lcl Scaling by more than this, on any axis,
// adds the scale warning to the clip. Scale itself is never baked into poses.
constexpr double SCALE_TOLERANCE = 1e-05;
// This is the floor for the unit scale, so a zero, negative or tiny UnitScaleFactor still gives a
// positive multiplier for translations.
constexpr double MIN_UNIT_SCALE = 1e-08;
constexpr double DEGREES_TO_RADIANS = std::numbers::pi / 180.0;
// Keyframe times and clip durations are rounded to this many decimal places.
constexpr int TIME_PLACES = 6;
// This mode is used when TimeMode is missing, and FRAME_RATES maps it to 24 fps.
constexpr std::int64_t DEFAULT_TIME_MODE = 11;
// This TimeMode takes its rate from CustomFrameRate instead of from FRAME_RATES.
constexpr std::int64_t CUSTOM_TIME_MODE = 14;
constexpr double DEFAULT_FRAME_RATE = 24.0;

constexpr const char* NOT_FINITE = "FBX animation contains a number that is not finite.";
constexpr const char* HIERARCHY_CYCLE = "FBX model hierarchy contains a cycle.";

constexpr std::string_view TRANSLATION = "Lcl Translation";
constexpr std::string_view ROTATION = "Lcl Rotation";
constexpr std::string_view SCALING = "Lcl Scaling";

struct FrameRate {
    std::int64_t time_mode;
    double frames_per_second;
};
// Maps TimeMode to frames per second. A mode missing from this table that is not the custom mode
// keeps the 24 fps default.
constexpr FrameRate FRAME_RATES[] = {
    {1, 120.0}, {2, 100.0}, {3, 60.0},  {4, 50.0},    {5, 48.0},  {6, 30.0},  {7, 30.0},   {8, 29.97},
    {9, 29.97}, {10, 25.0}, {11, 24.0}, {12, 1000.0}, {13, 23.976}, {15, 96.0}, {16, 72.0}, {17, 59.94},
};

// Indexed by the RotationOrder property, 0 to 5. Each string lists the axes in the order they
// apply, which is how euler_rotation reads them.
constexpr std::string_view ROTATION_ORDERS[] = {"XYZ", "XZY", "YZX", "YXZ", "ZXY", "ZYX"};

// Standard axes: Y up, X right, the file's expected values for each setting.
constexpr std::pair<const char*, std::int64_t> STANDARD_AXES[] = {
    {"UpAxis", 1}, {"UpAxisSign", 1}, {"FrontAxis", 2}, {"FrontAxisSign", 1}, {"CoordAxis", 0}, {"CoordAxisSign", 1},
};

using Properties = std::map<std::string, std::vector<FbxValue>, std::less<>>;

// Integers and doubles are numbers, and so is text holding a decimal number; booleans are not.
std::optional<double> number_of(const FbxValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* s = std::get_if<std::string>(&value)) return text::parse_decimal_number(*s);
    return std::nullopt;
}

// Only the property's first value counts. A missing or empty entry, or one that is not numeric,
// gives the fallback, while non-finite numbers pass through unchanged.
double number_property(const Properties& properties, std::string_view name, double fallback) {
    const auto it = properties.find(name);
    if (it == properties.end() || it->second.empty()) return fallback;
    return number_of(it->second[0]).value_or(fallback);
}

// Each of the first three values must be a number, or the whole fallback vector is returned, so
// fallback components never mix with read ones. Values past the third are ignored.
Vector3 vector_property(const Properties& properties, std::string_view name, const Vector3& fallback) {
    const auto it = properties.find(name);
    if (it == properties.end() || it->second.size() < 3) return fallback;
    Vector3 out;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = number_of(it->second[i]);
        if (!value) return fallback;
        out[i] = *value;
    }
    return out;
}

// A number property truncated toward zero; missing, unconvertible or non-finite gives the fallback.
std::int64_t integer_property(const Properties& properties, std::string_view name, std::int64_t fallback) {
    std::int64_t out = fallback;
    return numbers::truncate_to_int64(number_property(properties, name, static_cast<double>(fallback)), out) ? out : fallback;
}

// Scene-wide values read from GlobalSettings, shared by every stack of the file.
struct Settings {
    double frame_rate = DEFAULT_FRAME_RATE;
    double unit_scale = 1.0;
    bool standard_axes = true;
};

// A file without GlobalSettings gets every default: 24 fps through mode 11, unit scale 100/100 =
// 1, and standard axes, because each axis setting falls back to its expected value.
Settings read_settings(const FbxGraph& graph) {
    const Properties properties = graph.global_settings ? properties70(*graph.global_settings) : Properties{};
    Settings settings;
    const std::int64_t mode = integer_property(properties, "TimeMode", DEFAULT_TIME_MODE);
    if (mode == CUSTOM_TIME_MODE) {
        const double custom = number_property(properties, "CustomFrameRate", DEFAULT_FRAME_RATE);
        if (!std::isfinite(custom)) fail(NOT_FINITE);
        // A finite custom rate below 1 is raised to 1, so a zero or negative rate still gives at
        // least one frame per second. A NaN or infinite rate stops the read.
        settings.frame_rate = std::max(custom, 1.0);
    } else {
        // An unknown mode matches no entry and keeps the 24 fps default.
        for (const auto& rate : FRAME_RATES)
            if (rate.time_mode == mode) settings.frame_rate = rate.frames_per_second;
    }
    // The factor is divided by 100, so the default 100 gives 1 and a factor of 2.54 gives 0.0254.
    // Only translations are multiplied by it.
    settings.unit_scale = number_property(properties, "UnitScaleFactor", 100.0) / 100.0;
    if (settings.unit_scale < MIN_UNIT_SCALE) settings.unit_scale = MIN_UNIT_SCALE;
    // If any of the six axis settings differs from its expected value, the axes are marked
    // non-standard. That only adds a warning to each clip; no axes are converted.
    for (const auto& [name, expected] : STANDARD_AXES)
        if (integer_property(properties, name, expected) != expected) settings.standard_axes = false;
    return settings;
}

// Shared between Curve values through the cache. The times and values have equal lengths, which
// read_curve checks once when it builds them.
struct CurveKeys {
    std::vector<double> times;  // seconds, ascending
    std::vector<double> values;
};

struct Curve {
    // Never null after read_curve returns, but it may hold no keys.
    std::shared_ptr<const CurveKeys> keys;
    double fallback = 0.0;  // the value of a curve without keys
};

// Keys read once per stack, by curve ID: one curve may feed many curve nodes, and a copy per
// connection would multiply the file's size by their number.
using CurveCache = std::unordered_map<std::int64_t, std::shared_ptr<const CurveKeys>>;

// The key arrays are decoded only on the first call for an id. The Default child is still read on
// every call, because each connection brings its own axis default. On a cache hit the function
// returns early with the shared keys.
Curve read_curve(const FbxNode& node, std::int64_t id, double axis_default, CurveCache& cache) {
    // A reference into the cache, so the assignment at the end stores the keys for later
    // connections to the same curve.
    std::shared_ptr<const CurveKeys>& cached = cache[id];
    std::vector<std::int64_t> ticks;
    std::vector<double> values;
    if (!cached) {
        ticks = array_values<std::int64_t>(node, "KeyTime");
        values = array_values<float>(node, "KeyValueFloat");
    }
    Curve curve{cached, axis_default};
    // A Default child on the curve overrides the curve node's d|X style value. If that child is
    // not a number, the read fails instead of falling back.
    if (const FbxNode* fallback = node.child("Default"); fallback && !fallback->properties.empty()) {
        const auto value = number_of(fallback->properties[0]);
        if (!value) fail("FBX animation curve default is not a number.");
        curve.fallback = *value;
    }
    if (cached) return curve;
    if (ticks.size() != values.size()) fail("FBX animation curve has mismatched key times and values.");
    CurveKeys keys{{}, std::move(values)};
    keys.times.reserve(ticks.size());
    for (const std::int64_t tick : ticks) keys.times.push_back(fbx_ticks_to_seconds(tick));
    // Equal neighbouring times are allowed and only a drop fails: times 0, 1, 1, 2 pass, while 0,
    // 2, 1 fail.
    if (std::adjacent_find(keys.times.begin(), keys.times.end(), std::greater<>()) != keys.times.end())
        fail("FBX animation curve key times are not ordered.");
    cached = std::make_shared<const CurveKeys>(std::move(keys));
    curve.keys = cached;
    return curve;
}

// Linear between the keys around t; before the first key the line through the first two goes on.
double sample(const Curve& curve, double t) {
    const std::vector<double>& times = curve.keys->times;
    const std::vector<double>& values = curve.keys->values;
    if (times.empty()) return curve.fallback;
    const auto after = std::upper_bound(times.begin(), times.end(), t);
    // upper_bound finds the first key after t, and the key before it starts the segment. With
    // times 1, 2, values 10, 20 and t = 0, i is 0 and alpha is −1, so the value is 0.
    const std::size_t i = after == times.begin() ? 0 : static_cast<std::size_t>(after - times.begin()) - 1;
    // At or past the last key, or when there is only one key, the last value holds: with the same
    // keys, t = 3 gives 20.
    if (i + 1 >= times.size()) return values.back();
    const double start = times[i], end = times[i + 1];
    // Two keys at the same time, which read_curve allows, give alpha 0 instead of a division by
    // zero.
    const double alpha = end == start ? 0.0 : (t - start) / (end - start);
    return values[i] + (values[i + 1] - values[i]) * alpha;
}

using AxisCurves = std::array<std::optional<Curve>, 3>;  // X, Y, Z

// Axes without a curve keep the model's static value, and so do all three axes when curves is
// null.
Vector3 sample_axes(const AxisCurves* curves, const Vector3& fallback, double t) {
    Vector3 out = fallback;
    if (curves)
        for (std::size_t axis = 0; axis < 3; ++axis)
            if ((*curves)[axis]) out[axis] = sample(*(*curves)[axis], t);
    return out;
}

// Uses the half-angle form: 90° about Z gives (0, 0, sin 45°, cos 45°), about (0, 0, 0.7071,
// 0.7071). Any letter other than X or Y is treated as Z.
Quaternion axis_rotation(char axis, double degrees) {
    const double half = degrees * DEGREES_TO_RADIANS / 2.0;
    const double s = std::sin(half), c = std::cos(half);
    if (axis == 'X') return {s, 0.0, 0.0, c};
    if (axis == 'Y') return {0.0, s, 0.0, c};
    return {0.0, 0.0, s, c};
}

// The order names the axes in the sequence they apply: "ABC" is q(C) · q(B) · q(A).
Quaternion euler_rotation(const Vector3& degrees, std::string_view order) {
    // Maps 'X', 'Y' and 'Z' to indices 0, 1 and 2 of the degree vector.
    const auto angle = [&](char axis) { return degrees[static_cast<std::size_t>(axis - 'X')]; };
    // For "XYZ" this is q(Z)·q(Y)·q(X), so X applies first under quaternion_multiply's rule that b
    // applies first.
    const Quaternion q = quaternion_multiply(quaternion_multiply(axis_rotation(order[2], angle(order[2])),
                                                                 axis_rotation(order[1], angle(order[1]))),
                                             axis_rotation(order[0], angle(order[0])));
    return normalize_quaternion(q);
}

// The static transform properties of one model.
struct Model {
    Vector3 translation;
    Vector3 rotation;  // Euler degrees
    Vector3 scaling;
    std::string_view rotation_order;
    // Pre- and post-rotations are always read in XYZ order, whatever the RotationOrder.
    Quaternion pre_rotation;
    // The conjugate of the normalized PostRotation, which is its inverse. It is computed once for
    // each model.
    Quaternion post_conjugate;

    explicit Model(const FbxNode& node) {
        const Properties p = properties70(node);
        translation = vector_property(p, TRANSLATION, {0.0, 0.0, 0.0});
        rotation = vector_property(p, ROTATION, {0.0, 0.0, 0.0});
        scaling = vector_property(p, SCALING, {1.0, 1.0, 1.0});
        const std::int64_t order = integer_property(p, "RotationOrder", 0);
        // Orders outside 0 to 5 fall back to XYZ instead of failing.
        rotation_order = order >= 0 && order < 6 ? ROTATION_ORDERS[order] : ROTATION_ORDERS[0];
        pre_rotation = euler_rotation(vector_property(p, "PreRotation", {0.0, 0.0, 0.0}), "XYZ");
        const Quaternion post = euler_rotation(vector_property(p, "PostRotation", {0.0, 0.0, 0.0}), "XYZ");
        post_conjugate = {-post[0], -post[1], -post[2], post[3]};
    }

    // Gives the local transform at time t, with rotation = PreRotation · Euler · PostRotation⁻¹,
    // renormalized. With null curves it gives the rest pose from the static properties alone.
    Transform at(const AxisCurves* translation_curves, const AxisCurves* rotation_curves, double t, double unit_scale) const {
        Transform out;
        const Vector3 moved = sample_axes(translation_curves, translation, t);
        // Only translation takes the unit scale. Scale is copied as stored, because no curve ever
        // reaches it here.
        for (std::size_t axis = 0; axis < 3; ++axis) out.translation[axis] = moved[axis] * unit_scale;
        const Quaternion turned = euler_rotation(sample_axes(rotation_curves, rotation, t), rotation_order);
        out.rotation = normalize_quaternion(quaternion_multiply(pre_rotation, quaternion_multiply(turned, post_conjugate)));
        out.scale = scaling;
        return out;
    }
};

// A stack's own range in seconds, when both ends hold numbers (NaN does not count).
std::optional<double> seconds_of(const Properties& properties, std::string_view name) {
    const auto it = properties.find(name);
    if (it == properties.end() || it->second.empty()) return std::nullopt;
    // Integer ticks go through fbx_ticks_to_seconds. Other numeric forms are divided directly, so
    // 46186158000 stored as a double gives 1 second.
    if (const auto* ticks = std::get_if<std::int64_t>(&it->second[0])) return fbx_ticks_to_seconds(*ticks);
    const auto value = number_of(it->second[0]);
    if (!value || std::isnan(*value)) return std::nullopt;
    return *value / static_cast<double>(FBX_TICKS_PER_SECOND);
}

// Built once in extract_fbx_animations and then only read by every bake_stack job.
struct Context {
    const FbxGraph& graph;
    Settings settings;
    std::unordered_set<std::int64_t> limb_nodes;
    // Filled from OO connections between two models. A model with several such connections keeps
    // the last one listed.
    std::unordered_map<std::int64_t, std::int64_t> parent;  // model -> model
};

// Returns nullopt for a stack with no layer, no animated translation or rotation on a limb node,
// or a range that is not positive. It fails on non-finite values. Only the first layer's curve
// nodes are read.
std::optional<AnimationClip> bake_stack(const Context& context, std::int64_t stack_id, const FbxNode& stack) {
    const FbxGraph& graph = context.graph;
    std::vector<std::int64_t> layers;
    for (const FbxConnection* c : graph.incoming(stack_id))
        if (graph.object(c->source, "AnimationLayer")) layers.push_back(c->source);
    if (layers.empty()) return std::nullopt;

    // Curves by (model, property); a target whose curve node has no curves still counts.
    std::map<std::pair<std::int64_t, std::string>, AxisCurves> channels;
    CurveCache curve_keys;
    // Each curve node belongs to the first of its outgoing connections that reaches a limb node
    // through one of the three transform properties. Any further targets are ignored.
    for (const FbxConnection* layer_link : graph.incoming(layers.front())) {
        const std::int64_t curve_node = layer_link->source;
        const FbxNode* curve_node_record = graph.object(curve_node, "AnimationCurveNode");
        if (!curve_node_record) continue;
        const auto& targets = graph.outgoing(curve_node);
        const auto target = std::find_if(targets.begin(), targets.end(), [&](const FbxConnection* c) {
            return context.limb_nodes.contains(c->destination) &&
                   (c->channel == SCALING || c->channel == ROTATION || c->channel == TRANSLATION);
        });
        if (target == targets.end()) continue;
        // The curve node's d|X, d|Y and d|Z properties give the axis defaults for curves that have
        // no Default child.
        const Properties defaults = properties70(*curve_node_record);
        AxisCurves curves;
        for (const FbxConnection* c : graph.incoming(curve_node)) {
            const FbxNode* curve = graph.object(c->source, "AnimationCurve");
            if (!curve) continue;
            // Only the text after the last '|' names the axis, and it is upper-cased, so "d|X" and
            // "x" both select X. Any other name is skipped.
            const auto bar = c->channel.rfind('|');
            const std::string axis = text::to_upper(bar == std::string::npos ? c->channel : c->channel.substr(bar + 1));
            if (axis != "X" && axis != "Y" && axis != "Z") continue;
            const std::string default_name = std::string("d|").append(axis);
            curves[static_cast<std::size_t>(axis[0] - 'X')] =
                read_curve(*curve, c->source, number_property(defaults, default_name, 0.0), curve_keys);
        }
        // Curve nodes aimed at the same model and property merge axis by axis. A later node's
        // curve replaces an earlier one on the same axis.
        AxisCurves& merged = channels[{(*target)->destination, (*target)->channel}];
        for (std::size_t axis = 0; axis < 3; ++axis)
            if (curves[axis]) merged[axis] = std::move(curves[axis]);
    }

    // Scaling channels alone do not make a model animated, since scale is not baked. A model with
    // both translation and rotation channels appears here twice.
    std::vector<std::int64_t> animated;
    for (const auto& [key, curves] : channels)
        if (key.second != SCALING) animated.push_back(key.first);
    if (animated.empty()) return std::nullopt;

    // skeleton.nodes and skeleton.parents come back as parallel arrays with one entry per bone,
    // and the loops below index both by b.
    const Skeleton skeleton = build_skeleton(
        animated, {[&](std::int64_t model) -> std::optional<std::int64_t> {
                       const auto it = context.parent.find(model);
                       return it == context.parent.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
                   },
                   [&](std::int64_t model) { return context.limb_nodes.contains(model); }, graph.objects.size(), HIERARCHY_CYCLE});

    const auto curves_of = [&](std::int64_t model, std::string_view property) -> const AxisCurves* {
        const auto it = channels.find({model, std::string(property)});
        return it == channels.end() ? nullptr : &it->second;
    };
    // The range comes from LocalStart and LocalStop only when both are present. Otherwise it spans
    // the earliest to the latest key of any translation or rotation curve, and stays 0 to 0
    // without keys, which the check below then rejects.
    double start = 0.0, stop = 0.0;
    const Properties stack_properties = properties70(stack);
    const auto local_start = seconds_of(stack_properties, "LocalStart");
    const auto local_stop = seconds_of(stack_properties, "LocalStop");
    if (local_start && local_stop) {
        start = *local_start;
        stop = *local_stop;
    } else {
        bool any_key = false;
        for (const auto& [key, curves] : channels) {
            if (key.second == SCALING) continue;
            for (const auto& curve : curves) {
                if (!curve || curve->keys->times.empty()) continue;
                const std::vector<double>& times = curve->keys->times;
                start = any_key ? std::min(start, times.front()) : times.front();
                stop = any_key ? std::max(stop, times.back()) : times.back();
                any_key = true;
            }
        }
    }
    if (!std::isfinite(start) || !std::isfinite(stop)) fail(NOT_FINITE);
    // Rejects equal ends and reversed ranges alike.
    if (!(stop > start)) return std::nullopt;

    AnimationClip clip;
    std::vector<Model> models;
    std::vector<Transform> rest;
    for (std::size_t b = 0; b < skeleton.nodes.size(); ++b) {
        const FbxNode& record = *graph.by_id.at(skeleton.nodes[b]);
        clip.bones.push_back({object_name(record), skeleton.parents[b]});
        models.emplace_back(record);
        // The rest pose is the static transform with no curves, and every keyframe is stored as a
        // delta from it.
        rest.push_back(models.back().at(nullptr, nullptr, 0.0, context.settings.unit_scale));
    }

    const double duration = stop - start;
    const std::int64_t budget = pose_budget(clip.bones.size());
    // The frame count is the duration times the rate, rounded half to even. The sample count is
    // that count plus one, at least 2, or the budget once frames reach it: 1 s at 24 fps gives 24
    // frames and 25 samples, and 0.01 s gives 0 frames and 2 samples.
    const std::int64_t frames = numbers::round_half_even(duration * context.settings.frame_rate);
    const std::int64_t count = frames >= budget ? budget : std::max<std::int64_t>(2, frames + 1);
    for (std::int64_t k = 0; k < count; ++k) {
        // Samples are spread evenly from start to stop, and keyframe times are measured from
        // start.
        const double t = start + (duration * static_cast<double>(k)) / static_cast<double>(count - 1);
        // Every bone gets linear easing at every keyframe.
        Keyframe keyframe{numbers::round_decimal(t - start, TIME_PLACES), {}, std::vector<Easing>(clip.bones.size(), Easing::linear)};
        keyframe.transforms.reserve(clip.bones.size());
        for (std::size_t b = 0; b < clip.bones.size(); ++b) {
            const std::int64_t model = skeleton.nodes[b];
            const Transform animated_transform =
                models[b].at(curves_of(model, TRANSLATION), curves_of(model, ROTATION), t, context.settings.unit_scale);
            keyframe.transforms.push_back(finite_pose_delta(rest[b], animated_transform, NOT_FINITE));
        }
        clip.keyframes.push_back(std::move(keyframe));
    }

    if (layers.size() > 1)
        clip.warnings.push_back("Only the first of " + std::to_string(layers.size()) + " FBX animation layers was imported.");
    // Scale is only checked, not baked. The Model is rebuilt from its record because a scaling
    // channel's model need not be in the skeleton, and a scaling channel without keys never warns.
    const bool scale_moves = std::any_of(channels.begin(), channels.end(), [&](const auto& entry) {
        if (entry.first.second != SCALING) return false;
        const Model model(*graph.by_id.at(entry.first.first));
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!entry.second[axis]) continue;
            for (const double value : entry.second[axis]->keys->values)
                if (std::fabs(value - model.scaling[axis]) > SCALE_TOLERANCE) return true;
        }
        return false;
    });
    if (scale_moves) clip.warnings.emplace_back(SCALE_TRACK_WARNING);
    if (!context.settings.standard_axes) clip.warnings.emplace_back("Non-standard FBX axes may require re-export with Y-up and X-right.");
    if (has_case_insensitive_duplicates(clip.bones)) clip.warnings.emplace_back(DUPLICATE_BONE_NAMES_WARNING);

    clip.source = "FBX";
    // The duration is rounded on its own, to the same places as the keyframe times.
    clip.duration = numbers::round_decimal(duration, TIME_PLACES);
    clip.looped = false;
    return clip;
}

// The stack's name after its first "|", trimmed, "Animation" when empty, at most 100 code points.
std::string cleaned_stack_name(const FbxNode& stack) {
    // For example, "Armature|Run " gives "Run", and a name without a bar is only trimmed.
    const std::string name = object_name(stack);
    const auto bar = name.find('|');
    const std::string_view trimmed = text::strip(bar == std::string::npos ? std::string_view(name) : std::string_view(name).substr(bar + 1));
    return text::truncate_code_points(trimmed.empty() ? std::string_view("Animation") : trimmed, MAX_CLIP_NAME_LENGTH);
}

// The first of name, name_2, name_3 ... (each cut to fit 100 code points) not taken apart from case.
std::string unique_name(const std::string& base, std::set<std::string>& taken) {
    // Names are compared lower-cased, so "Run" arriving after "run" becomes "Run_2". The suffix is
    // kept whole, and the base is cut to make room for it.
    std::string candidate = base;
    for (std::int64_t n = 2; taken.contains(text::to_lower(candidate)); ++n) {
        std::string suffix = "_";  // appended: GCC 12 misreports "_" + std::string
        suffix += std::to_string(n);
        candidate = text::truncate_code_points(base, MAX_CLIP_NAME_LENGTH - suffix.size()) + suffix;
    }
    taken.insert(text::to_lower(candidate));
    return candidate;
}

}  // namespace

// Within ±2^53 the tick count converts to double exactly, so a single double division rounds once.
// Beyond that, the quotient is formed in long double and then converted back.
double fbx_ticks_to_seconds(std::int64_t ticks) {
    constexpr std::int64_t EXACT_LIMIT = std::int64_t{1} << 53;
    if (ticks >= -EXACT_LIMIT && ticks <= EXACT_LIMIT) return static_cast<double>(ticks) / static_cast<double>(FBX_TICKS_PER_SECOND);
    return static_cast<double>(static_cast<long double>(ticks) / static_cast<long double>(FBX_TICKS_PER_SECOND));
}

// Non-binary content, an unreadable graph, no stacks, or no limb-node models each give an empty
// list. More than MAX_STACKS stacks fails.
std::vector<AnimationClip> extract_fbx_animations(std::string_view content) {
    if (!is_binary_fbx(content)) return {};
    const auto graph = read_fbx_graph(content);
    if (!graph) return {};
    const auto stacks = graph->objects_named("AnimationStack");
    if (stacks.empty()) return {};
    if (stacks.size() > MAX_STACKS) fail("FBX contains more than 64 animation stacks.");

    Context context{*graph, {}, {}, {}};
    // A model is a limb node when its third property is the text LimbNode. Only such models can
    // carry channels or pass the limb test in build_skeleton.
    for (const auto& [id, model] : graph->objects_named("Model"))
        if (model->properties.size() >= 3 && std::holds_alternative<std::string>(model->properties[2]) &&
            std::get<std::string>(model->properties[2]) == "LimbNode")
            context.limb_nodes.insert(id);
    if (context.limb_nodes.empty()) return {};
    for (const auto& c : graph->connections)
        if (c.kind == "OO" && graph->object(c.source, "Model") && graph->object(c.destination, "Model"))
            context.parent[c.source] = c.destination;
    context.settings = read_settings(*graph);

    // Stacks bake on worker threads; they are then taken in order, so a failure counts only where a
    // stack-by-stack bake would have reached it, before the 32nd accepted clip.
    std::vector<std::optional<AnimationClip>> baked(stacks.size());
    // Each job writes only its own slot of baked. failures holds one exception pointer per stack,
    // which is empty when the bake returned.
    const auto failures = run_parallel_jobs(stacks.size(), [&](std::size_t i) { baked[i] = bake_stack(context, stacks[i].id, *stacks[i].node); });
    std::vector<AnimationClip> clips;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < stacks.size(); ++i) {
        if (failures[i]) std::rethrow_exception(failures[i]);
        auto& clip = baked[i];
        if (!clip) continue;
        // A stack whose motion matches an already accepted clip is dropped before naming, so its
        // name stays free for later stacks.
        if (std::any_of(clips.begin(), clips.end(), [&](const AnimationClip& accepted) { return same_motion(accepted, *clip); }))
            continue;
        clip->name = unique_name(cleaned_stack_name(*stacks[i].node), taken);
        clips.push_back(std::move(*clip));
        if (clips.size() == MAX_CLIPS) break;
    }
    return clips;
}

}  // namespace zelvo::formats
