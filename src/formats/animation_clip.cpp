/*
 * Turns baked animation clips into JSON, either as a Json tree through to_json or written straight
 * into a string through append_clip_json, which prints durations and times rounded to 6 places and
 * pose numbers rounded to 7 with append_rounded_number instead of the general double formatter.
 * clip_json_text reserves clip_json_size's estimate and then appends. It also compares clips
 * number by number by bit pattern, derives a keyframe budget from the bone count, flags bone names
 * that collide once lower-cased, and builds a clip's skeleton from its animated nodes with two
 * upward walks over the hierarchy. finite_pose_delta wraps roblox_pose_delta and raises
 * BridgeError when any result is not finite.
 */
#include "formats/animation_clip.hpp"

#include "core/errors.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zelvo::formats {
namespace {

// Anything other than constant is written as "linear"; append_clip_json uses the same names so
// both JSON forms agree.
std::string_view easing_name(Easing easing) { return easing == Easing::constant ? "constant" : "linear"; }

// Indexed by the place count, 1 to 7 on the fast path; both tables must hold the same powers so
// the scaling and the split into whole and fraction agree.
constexpr double POWERS_OF_TEN[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
constexpr std::uint64_t INTEGER_POWERS_OF_TEN[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// Below 1e8 a double is finer than 1e-7, so a number rounded to at most 7 places prints as that
// decimal; from 1e-4 on it prints positionally.
constexpr double FAST_MIN = 1e-4;
constexpr double FAST_LIMIT = 1e8;

void append_string(std::string& out, const std::string& text) { out += json_text::to_wire(Json(text)); }

// Bit patterns are compared, so 0.0 and -0.0 differ, as their JSON text does.
bool same_number(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Time, easing or bone count differing ends the check before any pose number is compared.
bool same_keyframe(const Keyframe& a, const Keyframe& b) {
    if (!same_number(a.time, b.time) || a.easing != b.easing || a.transforms.size() != b.transforms.size()) return false;
    for (std::size_t i = 0; i < a.transforms.size(); ++i)
        for (std::size_t k = 0; k < a.transforms[i].size(); ++k)
            if (!same_number(a.transforms[i][k], b.transforms[i][k])) return false;
    return true;
}

}  // namespace

Json to_json(const AnimationClip& clip) {
    Json bones = Json::array();
    for (const auto& bone : clip.bones) bones.push_back(Json{{"name", bone.name}, {"parent", bone.parent}});
    Json keyframes = Json::array();
    for (const auto& keyframe : clip.keyframes) {
        Json transforms = Json::array();
        for (const auto& pose : keyframe.transforms) transforms.push_back(Json(pose));
        Json easing = Json::array();
        for (const Easing e : keyframe.easing) easing.push_back(easing_name(e));
        keyframes.push_back(Json{{"time", keyframe.time}, {"transforms", std::move(transforms)}, {"easing", std::move(easing)}});
    }
    Json out = Json::object();
    out["name"] = clip.name;
    out["source"] = clip.source;
    out["duration"] = clip.duration;
    out["looped"] = clip.looped;
    out["bones"] = std::move(bones);
    out["keyframes"] = std::move(keyframes);
    out["warnings"] = clip.warnings;
    return out;
}

// Example: 0.25 at 6 places scales to 250000, which divides back to exactly 0.25; the whole part
// prints "0", the fraction "250000", and trimming trailing zeros leaves "0.25".
void append_rounded_number(std::string& out, double value, int places) {
    const double magnitude = std::fabs(value);
    // Zero is settled first, keeping its sign as "-0.0", since the fast path takes the sign only
    // from value < 0.
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Places outside 1 to 7 would index past the tables; magnitudes below 1e-4, or 1e8 and above,
    // go to format_double.
    if (places >= 1 && places <= 7 && magnitude >= FAST_MIN && magnitude < FAST_LIMIT) {
        const auto scaled = static_cast<std::uint64_t>(std::llround(magnitude * POWERS_OF_TEN[places]));
        // Exact check: the division gives the double nearest to the decimal, which must be the value.
        if (static_cast<double>(scaled) / POWERS_OF_TEN[places] == magnitude) {
            char text[32];
            char* end = text;
            if (value < 0) *end++ = '-';
            // The magnitude is below 1e8, so the whole part has at most 8 digits and the 32-byte
            // buffer has room for sign, point and fraction.
            end = std::to_chars(end, text + sizeof text, scaled / INTEGER_POWERS_OF_TEN[places]).ptr;
            *end++ = '.';
            std::uint64_t fraction = scaled % INTEGER_POWERS_OF_TEN[places];
            // Digits are filled right to left so the fraction's leading zeros stay: 0.0012 at 6
            // places gives fraction 1200, written "001200".
            for (int i = places - 1; i >= 0; --i, fraction /= 10) end[i] = static_cast<char>('0' + fraction % 10);
            int kept = places;
            while (kept > 1 && end[kept - 1] == '0') --kept;
            out.append(text, static_cast<std::size_t>(end - text + kept));
            return;
        }
    }
    out += json_text::format_double(value);
}

std::size_t clip_json_size(const AnimationClip& clip) {
    // Rough per-item byte costs for the reserve only; a low guess just lets the string grow.
    return 256 + clip.bones.size() * 40 + clip.keyframes.size() * (48 + clip.bones.size() * 90);
}

std::string clip_json_text(const AnimationClip& clip) {
    std::string out;
    out.reserve(clip_json_size(clip));
    append_clip_json(out, clip);
    return out;
}

void append_clip_json(std::string& out, const AnimationClip& clip) {
    out += "{\"name\":";
    append_string(out, clip.name);
    out += ",\"source\":";
    append_string(out, clip.source);
    out += ",\"duration\":";
    append_rounded_number(out, clip.duration, 6);
    out += clip.looped ? ",\"looped\":true,\"bones\":[" : ",\"looped\":false,\"bones\":[";
    for (std::size_t b = 0; b < clip.bones.size(); ++b) {
        out += b == 0 ? "{\"name\":" : ",{\"name\":";
        append_string(out, clip.bones[b].name);
        // A root bone writes parent -1.
        out += ",\"parent\":" + std::to_string(clip.bones[b].parent) + "}";
    }
    out += "],\"keyframes\":[";
    for (std::size_t k = 0; k < clip.keyframes.size(); ++k) {
        const Keyframe& keyframe = clip.keyframes[k];
        out += k == 0 ? "{\"time\":" : ",{\"time\":";
        append_rounded_number(out, keyframe.time, 6);
        out += ",\"transforms\":[";
        for (std::size_t b = 0; b < keyframe.transforms.size(); ++b) {
            out += b == 0 ? "[" : ",[";
            // Always seven numbers per pose, three of position and four of rotation as
            // roblox_pose_delta builds them, at 7 places where time and duration use 6.
            for (std::size_t i = 0; i < 7; ++i) {
                if (i > 0) out.push_back(',');
                append_rounded_number(out, keyframe.transforms[b][i], 7);
            }
            out.push_back(']');
        }
        out += "],\"easing\":[";
        for (std::size_t b = 0; b < keyframe.easing.size(); ++b) {
            out += b == 0 ? "\"" : ",\"";
            out += easing_name(keyframe.easing[b]);
            out.push_back('"');
        }
        out += "]}";
    }
    out += "],\"warnings\":[";
    for (std::size_t w = 0; w < clip.warnings.size(); ++w) {
        if (w > 0) out.push_back(',');
        append_string(out, clip.warnings[w]);
    }
    out += "]}";
}

// The four-iterator std::equal is false when the keyframe counts differ; name, source, duration,
// looped and warnings are not compared.
bool same_motion(const AnimationClip& a, const AnimationClip& b) {
    return a.bones == b.bones && std::equal(a.keyframes.begin(), a.keyframes.end(), b.keyframes.begin(),
                                            b.keyframes.end(), same_keyframe);
}

// Example: 100 bones give 25000 / 100 = 250; 20000 bones give 1, raised to 2; zero bones count as
// one, giving 25000.
std::int64_t pose_budget(std::size_t bone_count) {
    const auto bones = static_cast<std::int64_t>(std::max<std::size_t>(1, bone_count));
    return std::max<std::int64_t>(2, MAX_POSES / bones);
}

// Names already equal before lower-casing count as duplicates too.
bool has_case_insensitive_duplicates(const std::vector<ClipBone>& bones) {
    std::set<std::string> seen;
    for (const auto& bone : bones)
        if (!seen.insert(text::to_lower(bone.name)).second) return true;
    return false;
}

Skeleton build_skeleton(const std::vector<std::int64_t>& animated, const Hierarchy& hierarchy) {
    // Every walk up the hierarchy stops at a node an earlier walk has settled, so each node is visited
    // once however deep the hierarchy is; a chain longer than the node count has met a cycle.
    const auto walk = [&](std::int64_t node, auto settled, auto settle) {
        std::vector<std::int64_t> chain;
        std::optional<std::int64_t> current = node;
        while (current && !settled(*current)) {
            // The check comes before the push, so a chain may hold node_count + 1 nodes before a
            // cycle is declared.
            if (chain.size() > hierarchy.node_count) throw BridgeError(std::string(hierarchy.cycle_message));
            chain.push_back(*current);
            current = hierarchy.parent_of(*current);
        }
        // Settling runs from the topmost unsettled node down, so each node's parent is settled
        // first and its result is passed as `current`.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) current = settle(*it, current);
    };

    std::unordered_map<std::int64_t, std::size_t> depth;
    std::unordered_set<std::int64_t> visited;
    std::set<std::int64_t> included;
    for (const std::int64_t node : animated) {
        // An animated node is included even if it is no joint, or if an earlier walk already
        // settled it.
        included.insert(node);
        walk(node, [&](std::int64_t n) { return visited.contains(n); },
             [&](std::int64_t n, std::optional<std::int64_t> parent) {
                 visited.insert(n);
                 // Example: a chain R to A to N from the root gives depths 0, 1 and 2.
                 depth[n] = parent ? depth.at(*parent) + 1 : 0;
                 if (n != node && hierarchy.is_joint(n)) included.insert(n);
                 return std::optional<std::int64_t>(n);
             });
    }

    std::vector<std::pair<std::size_t, std::int64_t>> by_depth;  // (depth, id)
    for (const std::int64_t node : included) by_depth.emplace_back(depth.at(node), node);
    // Pairs sort by depth, then by id, which fixes the bone order.
    std::sort(by_depth.begin(), by_depth.end());

    Skeleton skeleton;
    std::unordered_map<std::int64_t, std::int64_t> position;
    for (const auto& [d, node] : by_depth) {
        position.emplace(node, static_cast<std::int64_t>(skeleton.nodes.size()));
        skeleton.nodes.push_back(node);
    }
    // The bone index of each node's nearest included ancestor-or-self, settled along each walk.
    std::unordered_map<std::int64_t, std::int64_t> nearest;
    for (const std::int64_t node : skeleton.nodes) {
        std::int64_t parent_position = -1;
        if (const auto parent = hierarchy.parent_of(node)) {
            // The walk starts at the parent, so a node is never its own included ancestor; an
            // unincluded node takes its parent's answer, and the root without one takes -1.
            walk(*parent, [&](std::int64_t n) { return nearest.contains(n); },
                 [&](std::int64_t n, std::optional<std::int64_t> above) {
                     const auto own = position.find(n);
                     nearest[n] = own != position.end() ? own->second : above ? nearest.at(*above) : -1;
                     return std::optional<std::int64_t>(n);
                 });
            // Example: for R (included) to M (not included) to N, nearest[M] is R's bone index,
            // which becomes N's parent.
            parent_position = nearest.at(*parent);
        }
        skeleton.parents.push_back(parent_position);
    }
    return skeleton;
}

// `message` lets each caller name the failure in its own words.
PoseDelta finite_pose_delta(const Transform& rest, const Transform& animated, std::string_view message) {
    const PoseDelta delta = roblox_pose_delta(rest, animated);
    if (!std::all_of(delta.begin(), delta.end(), [](double v) { return std::isfinite(v); }))
        throw BridgeError(std::string(message));
    return delta;
}

}  // namespace zelvo::formats
