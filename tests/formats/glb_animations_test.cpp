/*
 * Tests extract_animations, which turns the animations of a GLB into baked clips of bones and
 * keyframes. Most tests build a small glTF document with GltfBuilder: skinned() sets the nodes and
 * one skin, new_animation() appends an empty animation, and the builder's channel() adds keyed
 * channels to it. Then only_clip() or error_of() runs the extraction on b.glb() and checks times,
 * transforms, easing, names, warnings or the error message. The corpus tests work out, from each
 * file's JSON and raw accessors, which bones and key times a clip must hold, and compare the
 * extractor against that. The last test runs GLB and FBX inputs with shared keys through their
 * extractors and expects the same motion on every bone.
 */
#include "formats/glb_animations.hpp"

#include "formats/corpus.hpp"
#include "formats/error_of.hpp"
#include "formats/fbx_animations.hpp"
#include "formats/glb_document.hpp"
#include "formats/gltf_builder.hpp"
#include "formats/hostile_models.hpp"
#include "formats/pose_expectations.hpp"
#include "support/json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace zelvo::formats {
namespace {

using testing::GltfBuilder;
using testing::Quat;
using testing::error_of;
using testing::expected_pose;
using testing::rounded;
using testing::unit;

// Collects the keyframe times in clip order, so a test can compare the whole timeline with one
// vector equality.
std::vector<double> times_of(const AnimationClip& clip) {
    std::vector<double> times;
    for (const auto& keyframe : clip.keyframes) times.push_back(keyframe.time);
    return times;
}

// --- scenes ---------------------------------------------------------------------------------------

// Joints 0..count-1 in a chain (each the child of the one before), named J0, J1, ...
Json joint_chain(int count) {
    // Node i lists only i + 1 as its child. For count 3 this gives J0 -> J1 -> J2, and J2 has no
    // "children" member at all.
    Json nodes = Json::array();
    for (int i = 0; i < count; ++i) {
        std::string name = "J";  // appended: GCC 12 misreports "J" + std::string
        name += std::to_string(i);
        Json node{{"name", name}};
        // The last node gets no children key, so the chain ends in a leaf and no index past the
        // array is named.
        if (i + 1 < count) node["children"] = {i + 1};
        nodes.push_back(node);
    }
    return nodes;
}

// Starts from a fresh builder and replaces its nodes, its skins (one skin whose joints are the
// given node indices) and its animations (an empty array for new_animation to append to).
GltfBuilder skinned(Json nodes, const std::vector<int>& joints) {
    GltfBuilder b;
    b.document["nodes"] = std::move(nodes);
    b.document["skins"] = Json::array({{{"joints", joints}}});
    b.document["animations"] = Json::array();
    return b;
}

// Adds an animation without channels; returns its index.
std::size_t new_animation(GltfBuilder& b, Json animation = Json::object()) {
    // Samplers and channels are overwritten with empty arrays even if the given object had them;
    // other members such as name and extras are kept for the naming and looping tests.
    animation["samplers"] = Json::array();
    animation["channels"] = Json::array();
    b.document["animations"].push_back(std::move(animation));
    // The index is the new last position, so the first call on a skinned() builder returns 0.
    return b.document["animations"].size() - 1;
}

// Returns a reference into the builder's document, so a test can edit an animation in place after
// channel() has filled it.
Json& animation_at(GltfBuilder& b, std::size_t index) { return b.document["animations"][index]; }

// EXPECT rather than ASSERT lets the test go on. With no clips it returns an empty clip, so later
// checks fail instead of reading past an empty vector.
AnimationClip only_clip(const GltfBuilder& b) {
    const auto clips = extract_animations(b.glb());
    EXPECT_EQ(clips.size(), 1u);
    return clips.empty() ? AnimationClip{} : clips.front();
}

// --- limits ---------------------------------------------------------------------------------------

TEST(GlbAnimations, RefusesMoreThanThirtyTwoAnimationsBeforeAnythingElse) {
    // Exactly 32 empty animations yield no clips and no error. The 33rd, together with nodes that
    // are not an array, shows that the count limit is reported before the invalid nodes are.
    GltfBuilder b;
    b.document["animations"] = Json::array();
    for (int i = 0; i < 32; ++i) b.document["animations"].push_back(Json::object());
    EXPECT_TRUE(extract_animations(b.glb()).empty());
    b.document["animations"].push_back(Json::object());
    b.document["nodes"] = "not an array";
    EXPECT_EQ(error_of([&] { extract_animations(b.glb()); }), "GLB contains more than 32 animation clips.");
}

TEST(GlbAnimations, GivesNoClipsWithoutAnimationsOrJoints) {
    // The four inputs are: no animations, animations as an object, an empty array, and one
    // animation with no channels next to non-integer joints. Each must return an empty list; an
    // exception would fail the test.
    for (const char* json : {R"({})", R"({"animations": {}})", R"({"animations": []})",
                             R"({"animations": [{"channels": []}], "skins": [{"joints": [0.0, "0"]}], "nodes": [{}]})"}) {
        EXPECT_TRUE(extract_animations(testing::glb::write(json)).empty()) << json;
    }
}

// --- the clip and its form --------------------------------------------------------------------------

TEST(GlbAnimations, BakesOneTranslatedJointIntoTheClipForm) {
    // One root joint keyed at t = 0 to (0, 0, 0) and at t = 1 to (1, 2, 3). The expected text
    // shows seven numbers per bone: the translation with z negated (1, 2, -3), then the rotation
    // with its first two components negated, so the identity becomes (-0, -0, 0, 1). The name
    // falls back to Animation_1, and the root's parent is -1.
    GltfBuilder b = skinned(Json::array({{{"name", "Hips"}}}), {0});
    b.channel(new_animation(b), 0, "translation", {0.0f, 1.0f}, {0, 0, 0, 1, 2, 3});
    const AnimationClip clip = only_clip(b);
    EXPECT_EQ(json_text::to_wire(to_json(clip)),
              R"({"name":"Animation_1","source":"GLB","duration":1.0,"looped":false,"bones":[{"name":"Hips","parent":-1}],)"
              R"("keyframes":[{"time":0.0,"transforms":[[0.0,0.0,-0.0,-0.0,-0.0,0.0,1.0]],"easing":["linear"]},)"
              R"({"time":1.0,"transforms":[[1.0,2.0,-3.0,-0.0,-0.0,0.0,1.0]],"easing":["linear"]}],"warnings":[]})");
}

TEST(GlbAnimations, BakesALinearRotationAgainstTheRestPose) {
    // (0, s, 0, s) with s = sqrt(0.5) is a quarter turn about Y. It serves as the rest rotation
    // and also as the key at t = 1.
    const float s = std::sqrt(0.5f);
    Json nodes = Json::array({{{"name", "Arm"}, {"rotation", {0, s, 0, s}}, {"translation", {1, 0, 0}}}});
    GltfBuilder b = skinned(nodes, {0});
    b.channel(new_animation(b), 0, "rotation", {0.0f, 1.0f}, {0, 0, 0, 1, 0, s, 0, s});
    const AnimationClip clip = only_clip(b);
    ASSERT_EQ(times_of(clip), (std::vector<double>{0.0, 1.0}));
    const Quat rest = unit({0, s, 0, s});
    // expected_pose is given the rest translation and rotation, then the keyed ones. The
    // translation is not animated, so it stays at its rest value (1, 0, 0) in both keys.
    EXPECT_EQ(clip.keyframes[0].transforms[0], expected_pose({1, 0, 0}, rest, {1, 0, 0}, {0, 0, 0, 1}));
    EXPECT_EQ(clip.keyframes[1].transforms[0], expected_pose({1, 0, 0}, rest, {1, 0, 0}, unit({0, s, 0, s})));
    EXPECT_EQ(clip.keyframes[1].transforms[0][4], 0.0);  // the rest rotation itself: no motion
}

TEST(GlbAnimations, HoldsTheFirstKeyBeforeAChannelStarts) {
    // Joint 0 is keyed at 0 and 1, joint 1 at 0.5 and 1. The clip's times are the union {0, 0.5,
    // 1}.
    GltfBuilder b = skinned(joint_chain(2), {0, 1});
    const std::size_t animation = new_animation(b);
    b.channel(animation, 0, "translation", {0.0f, 1.0f}, {0, 0, 0, 1, 0, 0});
    b.channel(animation, 1, "translation", {0.5f, 1.0f}, {5, 0, 0, 6, 0, 0});
    const AnimationClip clip = only_clip(b);
    EXPECT_EQ(times_of(clip), (std::vector<double>{0.0, 0.5, 1.0}));
    // At t = 0 joint 1 has not started yet, so it holds its first key x = 5.
    EXPECT_EQ(clip.keyframes[0].transforms[1][0], 5.0);
    // At t = 0.5 joint 0 is halfway between x = 0 and x = 1, so linear interpolation gives 0.5.
    EXPECT_EQ(clip.keyframes[1].transforms[0][0], 0.5);
}

TEST(GlbAnimations, StartsAtZeroWhenTheKeysStartLater) {
    GltfBuilder b = skinned(joint_chain(1), {0});
    b.channel(new_animation(b), 0, "translation", {0.25f, 0.75f}, {2, 0, 0, 4, 0, 0});
    const AnimationClip clip = only_clip(b);
    // A keyframe at 0 is added before the first key at 0.25. The duration is the last key time,
    // 0.75, not the span 0.5.
    EXPECT_EQ(times_of(clip), (std::vector<double>{0.0, 0.25, 0.75}));
    EXPECT_EQ(clip.duration, 0.75);
    EXPECT_EQ(clip.keyframes[0].transforms[0][0], 2.0);
}

TEST(GlbAnimations, StepChannelsHoldTheEarlierKeyAndEaseConstant) {
    // Joint 0 uses STEP. Joint 1's single key at 0.5 only adds the time 0.5 to the timeline.
    GltfBuilder b = skinned(joint_chain(2), {0, 1});
    const std::size_t animation = new_animation(b);
    b.channel(animation, 0, "translation", {0.0f, 1.0f}, {0, 0, 0, 1, 0, 0}, "STEP");
    b.channel(animation, 1, "translation", {0.5f}, {0, 0, 0});
    const AnimationClip clip = only_clip(b);
    ASSERT_EQ(times_of(clip), (std::vector<double>{0.0, 0.5, 1.0}));
    // Stepped, joint 0 still holds its key at 0 at t = 0.5, where linear interpolation would give
    // 0.5.
    EXPECT_EQ(clip.keyframes[1].transforms[0][0], 0.0);
    EXPECT_EQ(clip.keyframes[2].transforms[0][0], 1.0);
    // Easing is per bone and the same on every keyframe: constant for the stepped joint 0, linear
    // for joint 1.
    for (const auto& keyframe : clip.keyframes) EXPECT_EQ(keyframe.easing, (std::vector<Easing>{Easing::constant, Easing::linear}));
}

TEST(GlbAnimations, AcceptsInterpolationNamesByTheirUpperCase) {
    struct Case {
        Json interpolation;
        std::string error;
    } cases[] = {{"linear", testing::NO_ERROR},
                 {"\u017Ftep", testing::NO_ERROR},  // long s upper-cases to S
                 {"l\u0131near", testing::NO_ERROR},  // dotless i upper-cases to I
                 {nullptr, "Unsupported GLB animation interpolation: NONE"},
                 {"cubic", "Unsupported GLB animation interpolation: CUBIC"}};
    // The name is compared after Unicode upper-casing, and the error message quotes the
    // upper-cased form. Null is reported as NONE, and "cubic" upper-cases to CUBIC, which is not
    // an accepted name.
    for (const auto& c : cases) {
        GltfBuilder b = skinned(joint_chain(1), {0});
        const std::size_t animation = new_animation(b);
        b.channel(animation, 0, "translation", {0.0f, 1.0f}, {0, 0, 0, 1, 0, 0});
        // samplers[0] is the sampler that channel() created on the line above; only its
        // interpolation is replaced.
        animation_at(b, animation)["samplers"][0]["interpolation"] = c.interpolation;
        EXPECT_EQ(error_of([&] { extract_animations(b.glb()); }), c.error) << c.interpolation;
    }
}

// CUBICSPLINE output holds three rows per key: in-tangent, value, out-tangent. The 9s are key 0's
// in-tangent and key 1's out-tangent, which do not shape the segment between the two keys.
TEST(GlbAnimations, BakesCubicSplinesAtThirtySamplesPerSecond) {
    GltfBuilder b = skinned(joint_chain(1), {0});
    // Per key: in-tangent, value, out-tangent. Key 0 at 0 leaves with slope 2, key 1 at 1 arrives flat.
    b.channel(new_animation(b), 0, "translation", {0.0f, 1.0f}, {9, 9, 9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 9, 9, 9},
              "CUBICSPLINE");
    const AnimationClip clip = only_clip(b);
    // Baking at 30 samples per second over one second gives times k / 30 for k = 0..30, which is
    // 31 keyframes, with each time rounded to 6 decimals.
    ASSERT_EQ(clip.keyframes.size(), 31u);
    for (std::size_t k = 0; k <= 30; ++k) {
        const double t = static_cast<double>(k) / 30.0;
        EXPECT_EQ(clip.keyframes[k].time, rounded(t, 6));
        // Hermite basis with p0 = 0, m0 = 2, p1 = 1, m1 = 0 over one second: 2t - t^2.
        EXPECT_NEAR(clip.keyframes[k].transforms[0][0], 2 * t - t * t, 1e-7) << k;
    }
    // The warning is raised because a spline was baked.
    EXPECT_EQ(clip.warnings, (std::vector<std::string>{"CUBICSPLINE tracks were baked at 30 FPS for Roblox playback."}));

    // A spline with a single key has nothing to bake. It gives one keyframe at 0 and no warning;
    // its middle row (4, 0, 0) is the value.
    GltfBuilder single = skinned(joint_chain(1), {0});
    single.channel(new_animation(single), 0, "translation", {0.0f}, {0, 0, 0, 4, 0, 0, 0, 0, 0}, "CUBICSPLINE");
    const AnimationClip held = only_clip(single);
    EXPECT_EQ(times_of(held), (std::vector<double>{0.0}));
    EXPECT_TRUE(held.warnings.empty());
}

TEST(GlbAnimations, ResamplesToThePoseBudget) {
    // 100 joints in a chain; the deepest moves, so all 100 are bones: budget 250.
    GltfBuilder b = skinned(joint_chain(100), [] {
        // Joints 0..99 in node order, so every chain node is a skin joint.
        std::vector<int> joints(100);
        for (int i = 0; i < 100; ++i) joints[static_cast<std::size_t>(i)] = i;
        return joints;
    }());
    std::vector<float> times, values;
    // 300 keys at k / 100 seconds, from 0 to 2.99, with x equal to k.
    for (int k = 0; k < 300; ++k) {
        times.push_back(static_cast<float>(k) / 100.0f);
        values.insert(values.end(), {static_cast<float>(k), 0, 0});
    }
    b.channel(new_animation(b), 99, "translation", times, values);
    const AnimationClip clip = only_clip(b);
    ASSERT_EQ(clip.bones.size(), 100u);
    ASSERT_EQ(clip.keyframes.size(), 250u);
    const double duration = static_cast<double>(times.back());
    for (std::size_t k = 0; k < 250; ++k)
        EXPECT_EQ(clip.keyframes[k].time, rounded((duration * static_cast<double>(k)) / 249.0, 6)) << k;
    EXPECT_EQ(clip.duration, rounded(duration, 6));
    EXPECT_EQ(clip.warnings, (std::vector<std::string>{"Animation was resampled to 250 keyframes to fit the Studio transfer limit."}));
}

TEST(GlbAnimations, OrdersBonesByDepthThroughNonJointAncestors) {
    // 0 (joint) -> 1 (not a joint) -> 2 (joint, animated); 3 is an unrelated joint.
    Json nodes = Json::array({{{"name", "Root"}, {"children", {1}}}, {{"name", "Group"}, {"children", {2}}},
                              {{"name", "Hand"}}, {{"name", "Other"}}});
    // The skin order {2, 0, 3} is not the bone order. Bones are ordered by depth.
    GltfBuilder b = skinned(nodes, {2, 0, 3});
    b.channel(new_animation(b), 2, "rotation", {0.0f}, {0, 0, 0, 1});
    const AnimationClip clip = only_clip(b);
    // Root is kept as the joint ancestor of Hand even though the non-joint Group lies between
    // them, and Hand's parent 0 is Root's index in the bone list. Other is neither animated nor an
    // ancestor of an animated joint, so it is left out.
    EXPECT_EQ(clip.bones, (std::vector<ClipBone>{{"Root", -1}, {"Hand", 0}}));
}

TEST(GlbAnimations, WarnsInTheOrderTheWarningsArise) {
    // Joint 0 has two scale channels; node 1 is not a joint and has a translation and a scale channel.
    Json nodes = Json::array({{{"name", "Bone"}}, {{"name", "Mesh"}}});
    GltfBuilder b = skinned(nodes, {0});
    const std::size_t animation = new_animation(b);
    b.channel(animation, 0, "translation", {0.0f, 1.0f}, {0, 0, 0, 1, 0, 0});
    b.channel(animation, 0, "scale", {0.0f}, {1, 1, 1});
    b.channel(animation, 1, "translation", {0.0f}, {1, 1, 1});
    b.channel(animation, 1, "scale", {0.0f}, {1, 1, 1});
    b.channel(animation, 0, "scale", {0.0f}, {2, 2, 2});
    // A single scale warning covers both scale channels on joint 0, and it comes first because
    // joint 0's first scale channel precedes node 1's channels. The two channels on the non-joint
    // Mesh are reported once, as a count.
    EXPECT_EQ(only_clip(b).warnings,
              (std::vector<std::string>{"Bone scale tracks are not supported by Roblox animation playback.",
                                        "Skipped 2 animation channels that do not target skin joints."}));
}

TEST(GlbAnimations, WarnsAboutBoneNamesEqualApartFromCase) {
    struct Case {
        const char* first;
        const char* second;
        bool warns;
    } cases[] = {{"Arm", "arm", true},
                 {"Arm", "Leg", false},
                 {"\u0391\u03A3", "\u03B1\u03C3", false},  // final sigma lower-cases to a different letter
                 {"\u0130", "i", false},                    // dotted capital I lower-cases to two code points
                 {"K", "\u212A", true}};                   // Kelvin sign lower-cases to k
    // Both bones are keyed once so that both become bones. Any other warning would make the warns
    // cases fail, since exactly one warning is required.
    for (const auto& c : cases) {
        GltfBuilder b = skinned(Json::array({{{"name", c.first}}, {{"name", c.second}}}), {0, 1});
        const std::size_t animation = new_animation(b);
        b.channel(animation, 0, "translation", {0.0f}, {0, 0, 0});
        b.channel(animation, 1, "translation", {0.0f}, {0, 0, 0});
        const auto& warnings = only_clip(b).warnings;
        EXPECT_EQ(warnings.size() == 1 && warnings[0] == DUPLICATE_BONE_NAMES_WARNING, c.warns) << c.first << " " << c.second;
    }
}

TEST(GlbAnimations, NamesAndLoopsClipsFromTheAnimation) {
    // 60 ASCII letters and 60 two-byte letters are cut to 100 code points.
    std::string long_name(60, 'x');
    for (int i = 0; i < 60; ++i) long_name += "\u00E9";
    struct Case {
        Json animation;
        std::string name;
        bool looped;
    } cases[] = {
        {{{"name", "Walk"}, {"extras", {{"loop", true}}}}, "Walk", true},
        {{{"extras", {{"loop", 1}}}}, "Animation_3", false},
        {{{"name", ""}, {"extras", {{"loop", "true"}}}}, "Animation_3", false},
        {{{"name", 0}}, "Animation_3", false},
        {{{"name", 5}}, "5", false},
        {{{"name", long_name}}, long_name.substr(0, 60 + 40 * 2), false},
    };
    // The case's animation is always the third entry, index 2, so fallback names are Animation_3.
    // Looping needs extras.loop to be the boolean true; 1 and "true" do not count. An empty name
    // and the number 0 fall back, while 5 becomes "5".
    for (auto& c : cases) {
        GltfBuilder b = skinned(Json::array({{{"name", "Bone"}}}), {0});
        new_animation(b);  // no channels: no clip
        b.document["animations"].push_back(Json::array());  // not an object: skipped, still counted
        b.channel(new_animation(b, c.animation), 0, "rotation", {0.0f}, {0, 0, 0, 1});
        const AnimationClip clip = only_clip(b);
        EXPECT_EQ(clip.name, c.name);
        EXPECT_EQ(clip.looped, c.looped) << c.name;
    }
}

TEST(GlbAnimations, SkipsAnimationsThatMoveNoJoint) {
    // Only node 0 is a joint. Both channels below use the same sampler 0 and target "weights", so
    // neither moves a joint.
    GltfBuilder b = skinned(Json::array({{{"name", "Bone"}}, {{"name", "Face"}}}), {0});
    const std::size_t animation = new_animation(b);
    const std::int64_t times = b.floats({0.0f, 1.0f}, "SCALAR");
    const std::int64_t weights = b.floats({0.0f, 1.0f}, "SCALAR");
    animation_at(b, animation)["samplers"].push_back({{"input", times}, {"output", weights}});
    animation_at(b, animation)["channels"].push_back({{"sampler", 0}, {"target", {{"node", 0}, {"path", "weights"}}}});
    animation_at(b, animation)["channels"].push_back({{"sampler", 0}, {"target", {{"node", 1}, {"path", "weights"}}}});
    // No rotation or translation reaches a joint, so there is no clip and no error.
    EXPECT_TRUE(extract_animations(b.glb()).empty());
}

// --- failures ---------------------------------------------------------------------------------------

TEST(GlbAnimations, EndsTheExtractionOnInvalidData) {
    // Each case starts from a valid two-joint chain with one translation channel on joint 1 and
    // applies one edit before serializing. A failure is therefore due to that edit alone.
    const auto with_channel = [](auto edit) {
        GltfBuilder b = skinned(joint_chain(2), {0, 1});
        b.channel(new_animation(b), 1, "translation", {0.0f, 1.0f}, {0, 0, 0, 1, 0, 0});
        edit(b);
        return b.glb();
    };
    // NaN and infinity are written into float accessors to reach the finiteness checks.
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::string glb;
        std::string error;
    } cases[] = {
        {"samplers not an array", with_channel([](GltfBuilder& b) { animation_at(b, 0)["samplers"] = Json::object(); }),
         "GLB animation samplers or channels are invalid."},
        {"skins not an array", with_channel([](GltfBuilder& b) { b.document["skins"] = 5; }),
         "GLB animation nodes or skins are invalid."},
        {"negative sampler", with_channel([](GltfBuilder& b) { animation_at(b, 0)["channels"][0]["sampler"] = -1; }),
         "GLB animation channel is invalid."},
        {"sampler as text", with_channel([](GltfBuilder& b) { animation_at(b, 0)["channels"][0]["sampler"] = " 0 "; }), testing::NO_ERROR},
        {"no target", with_channel([](GltfBuilder& b) { animation_at(b, 0)["channels"][0].erase("target"); }),
         "GLB animation channel is invalid."},
        {"no path", with_channel([](GltfBuilder& b) { animation_at(b, 0)["channels"][0]["target"].erase("path"); }),
         "GLB animation channel is invalid."},
        {"target outside the nodes", with_channel([](GltfBuilder& b) { animation_at(b, 0)["channels"][0]["target"]["node"] = 7; }),
         "GLB animation channel is invalid."},
        {"joint outside the nodes", with_channel([](GltfBuilder& b) { b.document["skins"][0]["joints"].push_back(9); }),
         "GLB skin joint is outside the node array."},
        {"missing input accessor", with_channel([](GltfBuilder& b) { animation_at(b, 0)["samplers"][0]["input"] = 40; }),
         "GLB accessor metadata is invalid."},
        {"no times", with_channel([](GltfBuilder& b) { animation_at(b, 0)["samplers"][0]["input"] = b.floats({}, "SCALAR"); }),
         "GLB animation sampler has mismatched input and output counts."},
        {"more values than times", with_channel([](GltfBuilder& b) { animation_at(b, 0)["samplers"][0]["input"] = b.floats({0.0f}, "SCALAR"); }),
         "GLB animation sampler has mismatched input and output counts."},
        {"times going back", with_channel([](GltfBuilder& b) { animation_at(b, 0)["samplers"][0]["input"] = b.floats({1.0f, 0.5f}, "SCALAR"); }),
         "GLB animation keyframe times are not ordered."},
        {"equal times", with_channel([](GltfBuilder& b) { animation_at(b, 0)["samplers"][0]["input"] = b.floats({1.0f, 1.0f}, "SCALAR"); }),
         testing::NO_ERROR},
        {"time not a number", with_channel([&](GltfBuilder& b) { animation_at(b, 0)["samplers"][0]["input"] = b.floats({0.0f, nan}, "SCALAR"); }),
         "GLB animation contains a number that is not finite."},
        {"infinite time", with_channel([&](GltfBuilder& b) { animation_at(b, 0)["samplers"][0]["input"] = b.floats({0.0f, inf}, "SCALAR"); }),
         "GLB animation contains a number that is not finite."},
        {"infinite value", with_channel([&](GltfBuilder& b) { animation_at(b, 0)["samplers"][0]["output"] = b.floats({0, 0, 0, inf, 0, 0}, "VEC3"); }),
         "GLB animation contains a number that is not finite."},
        {"overflowing rest translation", with_channel([](GltfBuilder& b) { b.document["nodes"][1]["translation"] = {"1e400", 0, 0}; }),
         "GLB animation contains a number that is not finite."},
        {"narrow output", with_channel([](GltfBuilder& b) { animation_at(b, 0)["samplers"][0]["output"] = b.floats({0.0f, 1.0f}, "SCALAR"); }),
         "GLB animation sampler output is too narrow for its path."},
        {"zero-scale matrix on any node", with_channel([](GltfBuilder& b) {
             // glTF matrices are column-major, so the zero second column gives the Y axis zero
             // length. The node is neither a joint nor in the chain, yet the error is still
             // raised.
             b.document["nodes"].push_back({{"matrix", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}});
         }),
         "GLB joint matrix contains a zero scale."},
        {"matrix entry not a number", with_channel([](GltfBuilder& b) {
             // Entry 14 is the translation's z in column-major order; a boolean there is rejected
             // rather than defaulted.
             b.document["nodes"][0]["matrix"] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, true, 1};
         }),
         "GLB node matrix holds an entry that is not a number."},
        {"cycle", with_channel([](GltfBuilder& b) { b.document["nodes"][1]["children"] = {0}; }),
         "GLB node hierarchy contains a cycle."},
        {"self parent", with_channel([](GltfBuilder& b) { b.document["nodes"][1]["children"] = {1}; }),
         "GLB node hierarchy contains a cycle."},
    };
    // Each case runs its own extraction; error_of yields the thrown message, or NO_ERROR when
    // nothing is thrown.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { extract_animations(c.glb); }), c.error) << c.name;
}

TEST(GlbAnimations, ReadsRestTransformsFromMatricesAndTrs) {
    // A matrix with scale 2 and a 90-degree turn about Z, translated by (1, 2, 3); a TRS node with text
    // numbers; a TRS node whose invalid members take their defaults.
    Json nodes = Json::array({
        {{"name", "M"}, {"matrix", {0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1}}},
        {{"name", "T"}, {"translation", {" 1.5", "2", 3}}, {"rotation", {0, 0, 0, "2"}}},
        {{"name", "D"}, {"translation", {1, 2}}, {"rotation", {0, 0, true, 1}}},
    });
    GltfBuilder b = skinned(nodes, {0, 1, 2});
    const std::size_t animation = new_animation(b);
    // One zero-translation key per node makes all three nodes bones, so each rest pose shows in
    // keyframe 0.
    for (int node = 0; node < 3; ++node) b.channel(animation, node, "translation", {0.0f}, {0, 0, 0});
    const AnimationClip clip = only_clip(b);
    const double h = std::sqrt(0.5);
    EXPECT_EQ(clip.keyframes[0].transforms[0], expected_pose({1, 2, 3}, unit({0, 0, h, h}), {0, 0, 0}, unit({0, 0, h, h})));
    EXPECT_EQ(clip.keyframes[0].transforms[1], expected_pose({1.5, 2, 3}, {0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0, 1}));
    EXPECT_EQ(clip.keyframes[0].transforms[2], expected_pose({0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0, 1}));
}

// --- the corpus -------------------------------------------------------------------------------------

// What the document says a clip must hold, worked out here from its JSON and raw accessors.
struct Expected {
    // Node indices that must become bones: animated joints plus their joint ancestors.
    std::set<std::int64_t> bones;
    // The distinct raw key times of the counted channels; the set keeps them sorted, so begin() is
    // the earliest.
    std::set<double> times;
};

// Builds the joint set from every skin and a child-to-parent map from the children lists. Then,
// for each rotation or translation channel on a joint, it adds the node, every joint above it
// (walking through non-joint parents), and its sampler's input times.
Expected expected_from_document(const Json& document, std::string_view binary, const Json& animation) {
    std::set<std::int64_t> joints;
    for (const auto& skin : document.value("skins", Json::array()))
        for (const auto& joint : skin.value("joints", Json::array())) joints.insert(joint.get<std::int64_t>());
    std::map<std::int64_t, std::int64_t> parent;
    const Json& nodes = document.at("nodes");
    for (std::size_t p = 0; p < nodes.size(); ++p)
        for (const auto& child : nodes[p].value("children", Json::array())) parent[child.get<std::int64_t>()] = static_cast<std::int64_t>(p);
    Expected expected;
    for (const auto& channel : animation.at("channels")) {
        const std::int64_t node = channel.at("target").at("node");
        const std::string path = channel.at("target").at("path");
        if (!joints.contains(node) || (path != "rotation" && path != "translation")) continue;
        expected.bones.insert(node);
        for (auto it = parent.find(node); it != parent.end(); it = parent.find(it->second))
            if (joints.contains(it->second)) expected.bones.insert(it->second);
        const Json& sampler = animation.at("samplers").at(channel.at("sampler").get<std::size_t>());
        const AccessorRows input = read_accessor(document, binary, sampler.at("input").get<std::int64_t>());
        // Input accessors are scalar, so each row's first column is one key time.
        for (std::size_t i = 0; i < input.size(); ++i) expected.times.insert(input[i][0]);
    }
    return expected;
}

TEST(GlbAnimationsCorpus, BakesEverySkinnedAnimationOfTheCorpus) {
    const Json& files = testing::corpus_reference().at("files");
    // Each file is checked against the corpus reference JSON. A file without skins must give no
    // clips, otherwise one clip per animation in the same order.
    for (const std::string name : {"CesiumMan.glb", "Fox.glb", "RiggedSimple.glb", "magnum-animation.glb"}) {
        const std::string content = testing::corpus_file(name);
        const GlbDocument glb = read_glb(content);
        const auto clips = extract_animations(content);
        const Json& reference = files.at(name).at("gltf");
        const bool skinned = !reference.at("skins").empty();
        ASSERT_EQ(clips.size(), skinned ? reference.at("animations").size() : 0u) << name;
        for (std::size_t a = 0; a < clips.size(); ++a) {
            const AnimationClip& clip = clips[a];
            const Json& animation_reference = reference.at("animations")[a];
            const std::string reference_name = animation_reference.at("name");
            EXPECT_EQ(clip.name, reference_name.empty() ? "Animation_" + std::to_string(a + 1) : reference_name);
            // The clip duration must equal the reference's largest key time, rounded to 6
            // decimals.
            EXPECT_EQ(clip.duration, rounded(animation_reference.at("time_max").get<double>(), 6)) << name;

            const Expected expected = expected_from_document(glb.document, glb.binary, glb.document["animations"][a]);
            EXPECT_EQ(clip.bones.size(), expected.bones.size()) << name;
            // The raw times must fit the pose budget, so no resampling happens. The keyframe count
            // is then the number of distinct raw times, plus one for the keyframe added at 0 when
            // the first key is later.
            ASSERT_LE(expected.times.size(), static_cast<std::size_t>(pose_budget(clip.bones.size())));
            EXPECT_EQ(clip.keyframes.size(), expected.times.size() + (*expected.times.begin() > 0 ? 1 : 0)) << name;
            for (std::size_t b = 0; b < clip.bones.size(); ++b) {
                // A parent always precedes its child in the bone list; the root's -1 passes as
                // well.
                EXPECT_LT(clip.bones[b].parent, static_cast<std::int64_t>(b));
            }
            const bool has_scale = animation_reference.at("target_paths").contains("scale");
            // Apart from the scale warning, when the animation targets scale, no warning is
            // expected.
            EXPECT_EQ(clip.warnings.size(), has_scale ? 1u : 0u) << name;
        }
    }
}

TEST(GlbAnimationsCorpus, PosesAtKeyTimesMatchTheRawKeys) {
    // Fox.glb: every rotation-only joint, at each of its key times, against its keys and rest pose.
    const std::string content = testing::corpus_file("Fox.glb");
    const GlbDocument glb = read_glb(content);
    const Json& nodes = glb.document["nodes"];
    const auto clips = extract_animations(content);
    ASSERT_EQ(clips.size(), 3u);
    int checked = 0;
    for (std::size_t a = 0; a < clips.size(); ++a) {
        const Json& animation = glb.document["animations"][a];
        std::map<std::int64_t, int> channels_per_node;
        for (const auto& channel : animation["channels"]) ++channels_per_node[channel["target"]["node"].get<std::int64_t>()];
        for (const auto& channel : animation["channels"]) {
            const std::int64_t node = channel["target"]["node"];
            if (channel["target"]["path"] != "rotation" || channels_per_node[node] != 1) continue;
            const std::string bone_name = nodes[static_cast<std::size_t>(node)]["name"];
            const auto bone = std::find_if(clips[a].bones.begin(), clips[a].bones.end(),
                                           [&](const ClipBone& b) { return b.name == bone_name; });
            ASSERT_NE(bone, clips[a].bones.end()) << bone_name;
            const auto b = static_cast<std::size_t>(bone - clips[a].bones.begin());
            const Json& sampler = animation["samplers"][channel["sampler"].get<std::size_t>()];
            const AccessorRows input = read_accessor(glb.document, glb.binary, sampler["input"].get<std::int64_t>());
            const AccessorRows output = read_accessor(glb.document, glb.binary, sampler["output"].get<std::int64_t>());
            const Json& node_json = nodes[static_cast<std::size_t>(node)];
            // The rest pose is read from TRS members below, which would be wrong for a node given
            // by a matrix.
            ASSERT_FALSE(node_json.contains("matrix"));
            const auto rest_t = node_json.value("translation", std::array<double, 3>{0, 0, 0});
            const Quat rest_q = unit(node_json.value("rotation", Quat{0, 0, 0, 1}));
            for (std::size_t k = 0; k < input.size(); ++k) {
                const double t = input[k][0];
                const auto keyframe = std::find_if(clips[a].keyframes.begin(), clips[a].keyframes.end(),
                                                   [&](const Keyframe& f) { return f.time == rounded(t, 6); });
                ASSERT_NE(keyframe, clips[a].keyframes.end()) << t;
                const Quat key{output[k][0], output[k][1], output[k][2], output[k][3]};
                const auto expected = expected_pose(rest_t, rest_q, rest_t, unit(key));
                // Per bone, the seven numbers are compared with a tolerance of 1.5e-7 to allow for
                // float keys.
                for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(keyframe->transforms[b][i], expected[i], 1.5e-7) << bone_name << " " << t;
                ++checked;
            }
        }
    }
    // More than 500 checked keys shows that the filters did not skip most of Fox's channels.
    EXPECT_GT(checked, 500);
}

// Keys that several channels (GLB) or curve nodes (FBX) share are read once; every bone still gets them.
TEST(SharedAnimationKeys, AnimateEveryBoneAlike) {
    // Both generators are called with 40 and 1000. The 40 matches the bone count asserted below.
    const std::vector<AnimationClip> extracted[] = {
        extract_animations(testing::hostile::glb_shared_accessor(40, 1000)),
        extract_fbx_animations(testing::hostile::fbx_shared_curve(40, 1000)),
    };
    for (const auto& clips : extracted) {
        ASSERT_EQ(clips.size(), 1u);
        const AnimationClip& clip = clips[0];
        // Failure messages carry the clip's source, telling the GLB run from the FBX run.
        SCOPED_TRACE(clip.source);
        ASSERT_EQ(clip.bones.size(), 40u);
        ASSERT_GT(clip.keyframes.size(), 2u);
        // Keyframe 1 must differ from keyframe 0, so the shared keys really move; then every bone
        // must match bone 0 at each keyframe.
        EXPECT_NE(clip.keyframes[1].transforms[0], clip.keyframes[0].transforms[0]);
        for (const auto& keyframe : clip.keyframes)
            for (const auto& transform : keyframe.transforms) EXPECT_EQ(transform, keyframe.transforms[0]) << keyframe.time;
    }
}

}  // namespace
}  // namespace zelvo::formats
