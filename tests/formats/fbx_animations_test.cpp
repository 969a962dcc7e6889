/*
 * Tests extract_fbx_animations in two halves. The first builds scenes with FbxScene, a limb tree
 * plus animation stacks whose curves drive Lcl Rotation, Lcl Translation or Lcl Scaling on one
 * axis, and checks sampling rate, unit scale, static fallbacks, rest frames, rotation order, bone
 * order, warnings, clip names, the dropping of repeated motion, limits and error messages. The
 * corpus half reads corpus files a second way through RawScene, which gathers the raw curve keys
 * of one stack's first layer, and compares the clips' bones, durations, keyframe counts and Fox
 * Walk poses against those keys and reference.json.
 */
#include "formats/fbx_animations.hpp"

#include "formats/corpus.hpp"
#include "formats/error_of.hpp"
#include "formats/fbx_document.hpp"
#include "formats/fbx_scene.hpp"
#include "formats/pose_expectations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace zelvo::formats {
namespace {

using testing::FbxScene;
using testing::Quat;
using testing::SECOND;
using testing::error_of;
using testing::euler_xyz;
using testing::expected_pose;
using testing::rounded;
namespace fbx = testing::fbx;
using Node = FbxScene::Node;

std::vector<std::string> names_of(const std::vector<AnimationClip>& clips) {
    std::vector<std::string> names;
    for (const auto& clip : clips) names.push_back(clip.name);
    return names;
}

// One limb rotating about X from 0 to 90 degrees over the stack's range.
std::string one_bone(std::optional<std::vector<Node>> settings, std::int64_t stop = SECOND) {
    FbxScene scene;
    scene.global_settings = std::move(settings);
    const auto bone = scene.limb("Hips");
    const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, stop});
    // The curve is keyed at the stack's start and stop, so the clip lasts stop ticks and the
    // rotation runs linearly from 0 to 90 degrees.
    scene.curve(stack, bone, "Lcl Rotation", 'X', {0, stop}, {0.0f, 90.0f});
    return scene.file();
}

AnimationClip only_clip(const std::string& file) {
    const auto clips = extract_fbx_animations(file);
    // A failure is recorded when the file gives other than one clip, and an empty clip is returned
    // when there is none, instead of calling front on an empty vector.
    EXPECT_EQ(clips.size(), 1u);
    return clips.empty() ? AnimationClip{} : clips.front();
}

TEST(FbxAnimations, SamplesAtTheFileFrameRate) {
    const auto mode = [](double time_mode) { return std::vector<Node>{FbxScene::P("TimeMode", {fbx::D(time_mode)})}; };
    // TimeMode 14 takes the rate from CustomFrameRate.
    const auto custom = [](double rate) {
        return std::vector<Node>{FbxScene::P("TimeMode", {fbx::I(14)}), FbxScene::P("CustomFrameRate", {fbx::D(rate)})};
    };
    struct Case {
        const char* name;
        std::optional<std::vector<Node>> settings;
        std::int64_t stop;
        std::size_t keyframes;
    } cases[] = {
        {"30 fps", mode(6), SECOND, 31},
        {"2.5 frames round to 2", mode(6), SECOND / 12, 3},  // 1/12 s at 30 fps
        {"3.5 frames round to 4", mode(6), SECOND * 7 / 60, 5},
        {"TimeMode 6.9 is 6", mode(6.9), SECOND, 31},
        {"custom 0.5 fps is 1", custom(0.5), SECOND, 2},
        {"custom 48 fps", custom(48.0), SECOND, 49},
        {"TimeMode 18 is 24 fps", mode(18), SECOND, 25},
        {"TimeMode not a number is 24 fps", mode(std::nan("")), SECOND, 25},
        {"120 fps", mode(1), SECOND, 121},
        {"no global settings", std::nullopt, SECOND, 25},
    };
    // A clip has round(duration × fps) + 1 keyframes, halves going to the even neighbour: 1/12 s
    // at 30 fps is 2.5 frames, giving 2 and so 3 keyframes, while 7/60 s is 3.5, giving 4 and 5
    // keyframes. TimeMode 6.9 is taken as 6, and a custom rate of 0.5 as 1 fps, so one second
    // makes 2 keyframes.
    for (const auto& c : cases) {
        const AnimationClip clip = only_clip(one_bone(c.settings, c.stop));
        ASSERT_EQ(clip.keyframes.size(), c.keyframes) << c.name;
        const double duration = static_cast<double>(c.stop) / static_cast<double>(SECOND);
        EXPECT_EQ(clip.duration, rounded(duration, 6)) << c.name;
        for (std::size_t k = 0; k < clip.keyframes.size(); ++k)
            EXPECT_EQ(clip.keyframes[k].time, rounded((duration * static_cast<double>(k)) / static_cast<double>(c.keyframes - 1), 6));
    }
}

TEST(FbxAnimations, ThirtyFramesOfOneSecondPoseTheRotation) {
    const AnimationClip clip = only_clip(one_bone(std::vector<Node>{FbxScene::P("TimeMode", {fbx::I(6)})}));
    EXPECT_EQ(clip.name, "Take");
    EXPECT_EQ(clip.source, "FBX");
    EXPECT_FALSE(clip.looped);
    EXPECT_EQ(clip.bones, (std::vector<ClipBone>{{"Hips", -1}}));
    for (std::size_t k = 0; k <= 30; ++k) {
        // Frame k of 30 is k × 3 degrees about X; the 1.5e-7 tolerance covers the 7-place rounding
        // of the pose.
        const double degrees = 0.0 + (90.0 - 0.0) * (static_cast<double>(k) / 30.0);
        const auto expected = expected_pose({0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0}, euler_xyz({degrees, 0, 0}));
        for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(clip.keyframes[k].transforms[0][i], expected[i], 1.5e-7) << k;
        EXPECT_EQ(clip.keyframes[k].easing, (std::vector<Easing>{Easing::linear}));
    }
}

TEST(FbxAnimations, KeepsToThePoseBudgetWithoutAWarning) {
    FbxScene scene;
    scene.global_settings = std::vector<Node>{FbxScene::P("TimeMode", {fbx::I(6)})};
    std::optional<std::int64_t> parent;
    // A chain of 1000 limbs, each the child of the one before.
    for (int i = 0; i < 1000; ++i) parent = scene.limb("B" + std::to_string(i), parent);
    const auto stack = scene.stack("Long", std::pair{std::int64_t{0}, 10 * SECOND});
    // Only the last, deepest limb is curved, yet every ancestor is still kept as a bone.
    scene.curve(stack, *parent, "Lcl Translation", 'Y', {0, 10 * SECOND}, {0.0f, 1.0f});
    const AnimationClip clip = only_clip(scene.file());
    EXPECT_EQ(clip.bones.size(), 1000u);
    // Ten seconds at 30 fps would be 301 keyframes, but the budget for 1000 bones allows 25,
    // spread over the whole 10 seconds, and the cut brings no warning.
    EXPECT_EQ(clip.keyframes.size(), 25u);
    EXPECT_EQ(clip.keyframes.back().time, 10.0);
    EXPECT_TRUE(clip.warnings.empty());
}

TEST(FbxAnimations, ScalesTranslationsByTheUnitScale) {
    struct Case {
        std::optional<std::vector<Node>> settings;
        double moved;
    } cases[] = {{std::vector<Node>{FbxScene::P("UnitScaleFactor", {fbx::D(1.0)})}, 1.0},
                 {std::vector<Node>{FbxScene::P("UnitScaleFactor", {fbx::D(100.0)})}, 100.0},
                 {std::nullopt, 100.0}};
    for (const auto& c : cases) {
        FbxScene scene;
        scene.global_settings = c.settings;
        // The rest translation is 100 on X and the curve moves from 100 to 200, so the first pose
        // is no move and the last is 100 file units.
        const auto bone = scene.limb("Hips", std::nullopt, {FbxScene::vector3("Lcl Translation", 100, 0, 0)});
        const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND});
        scene.curve(stack, bone, "Lcl Translation", 'X', {0, SECOND}, {100.0f, 200.0f});
        const AnimationClip clip = only_clip(scene.file());
        EXPECT_EQ(clip.keyframes.front().transforms[0][0], 0.0);
        // Those 100 units come out as 1.0 for a UnitScaleFactor of 1 and 100 for a factor of 100,
        // and a file without settings gives the same as 100.
        EXPECT_EQ(clip.keyframes.back().transforms[0][0], c.moved);
    }
}

TEST(FbxAnimations, FallsBackToStaticValuesPerAxis) {
    // Only X is curved; Y and Z come from the static rotation, not from the curve node's d|Y and d|Z.
    FbxScene scene;
    const auto bone = scene.limb("Arm", std::nullopt, {FbxScene::vector3("Lcl Rotation", 5, 10, 20)});
    const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND});
    scene.curve_node(stack, bone, "Lcl Rotation", {FbxScene::P("d|X", {fbx::D(1)}), FbxScene::P("d|Y", {fbx::D(30)}),
                                                   FbxScene::P("d|Z", {fbx::D(40)})});
    scene.curve(stack, bone, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 24.0f});
    const AnimationClip clip = only_clip(scene.file());
    const Quat rest = euler_xyz({5, 10, 20});
    // Y and Z stay at the static 10 and 20 degrees rather than the curve node's 30 and 40, and the
    // pose is taken against the rest rotation of 5, 10, 20.
    const auto expected = expected_pose({0, 0, 0}, rest, {0, 0, 0}, euler_xyz({24, 10, 20}));
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(clip.keyframes.back().transforms[0][i], expected[i], 1.5e-7);
}

TEST(FbxAnimations, CurvesWithoutKeysHoldTheirDefault) {
    FbxScene scene;
    const auto bone = scene.limb("Arm");
    const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND / 4});
    // No key times and no values, only a default of 45 degrees about Z, held at every frame.
    scene.curve(stack, bone, "Lcl Rotation", 'Z', {}, {}, 45.0);
    const AnimationClip clip = only_clip(scene.file());
    const auto expected = expected_pose({0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0}, euler_xyz({0, 0, 45}));
    for (const auto& keyframe : clip.keyframes)
        for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(keyframe.transforms[0][i], expected[i], 1.5e-7);
}

TEST(FbxAnimations, ExtrapolatesBeforeTheFirstKey) {
    FbxScene scene;
    const auto bone = scene.limb("Root");
    const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND});
    // Keys at half a second (10) and one second (30) give a slope of 40 per second; frame 0 lies
    // half a second before the first key, so the line is carried back to -10 rather than holding
    // 10.
    scene.curve(stack, bone, "Lcl Translation", 'X', {SECOND / 2, SECOND}, {10.0f, 30.0f});
    const AnimationClip clip = only_clip(scene.file());
    EXPECT_EQ(clip.keyframes.front().transforms[0][0], -10.0);
    EXPECT_EQ(clip.keyframes.back().transforms[0][0], 30.0);
}

TEST(FbxAnimations, RangesOverTheKeysWithoutAStackRange) {
    FbxScene scene;
    const auto bone = scene.limb("Root");
    const auto stack = scene.stack("Take");
    scene.curve(stack, bone, "Lcl Translation", 'X', {SECOND / 2, SECOND}, {1.0f, 2.0f});
    scene.curve(stack, bone, "Lcl Scaling", 'X', {0, 3 * SECOND}, {1.0f, 1.0f});  // scale keys do not count
    const AnimationClip clip = only_clip(scene.file());
    // Without a stack range, the clip spans the rotation and translation keys, 0.5 s to 1 s, moved
    // to start at 0 with the first key's value 1.0.
    EXPECT_EQ(clip.duration, 0.5);
    EXPECT_EQ(clip.keyframes.front().time, 0.0);
    EXPECT_EQ(clip.keyframes.front().transforms[0][0], 1.0);
}

TEST(FbxAnimations, AppliesPreRotationToTheRestFrame) {
    FbxScene scene;
    scene.global_settings = std::vector<Node>{FbxScene::P("UnitScaleFactor", {fbx::D(100.0)})};
    // A PreRotation of 90 degrees about Z turns the rest frame, and UnitScaleFactor 100 keeps
    // units as they are.
    const auto bone = scene.limb("Arm", std::nullopt, {FbxScene::vector3("PreRotation", 0, 0, 90)});
    const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND});
    scene.curve(stack, bone, "Lcl Translation", 'X', {0, SECOND}, {0.0f, 1.0f});
    const AnimationClip clip = only_clip(scene.file());
    const auto& pose = clip.keyframes.back().transforms[0];
    // A move of +1 on X, seen from the rest frame turned 90 degrees about Z, is -1 on Y, with no
    // rotation.
    const double expected[7] = {0, -1, 0, 0, 0, 0, 1};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(pose[i], expected[i]) << i;
}

TEST(FbxAnimations, ComposesRotationOrders) {
    // RotationOrder 5 is ZYX: Z applies first, then Y, then X, so the rotation is q(X) * q(Z) here.
    FbxScene scene;
    const auto bone = scene.limb("Arm", std::nullopt, {FbxScene::P("RotationOrder", {fbx::I(5)})});
    const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND});
    scene.curve(stack, bone, "Lcl Rotation", 'X', {0, SECOND}, {30.0f, 30.0f});
    scene.curve(stack, bone, "Lcl Rotation", 'Z', {0, SECOND}, {60.0f, 60.0f});
    const AnimationClip clip = only_clip(scene.file());
    const auto& pose = clip.keyframes[0].transforms[0];
    const Quat x = euler_xyz({30, 0, 0}), z = euler_xyz({0, 0, 60});
    const auto zyx = expected_pose({0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0}, testing::multiply(x, z));
    const auto xyz = expected_pose({0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0}, testing::multiply(z, x));
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(pose[i], zyx[i], 1.5e-7) << i;
    // The two orders differ by more than 0.1 in the rotation's y, so the check does tell ZYX from
    // XYZ.
    EXPECT_GT(std::fabs(pose[4] - xyz[4]), 0.1);
}

TEST(FbxAnimations, OrdersBonesByDepthThenId) {
    FbxScene scene;
    const auto root = scene.limb("Root");
    const auto group = scene.add("Model", "Group", "Null");
    scene.connect(group, root);
    const auto hand = scene.limb("", group);  // an empty name stays empty
    const auto other = scene.limb("Other");
    const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND});
    scene.curve(stack, hand, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 1.0f});
    scene.curve(stack, other, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 1.0f});
    // Root and Other have no parent and come first in id order; the Null group is not a bone, so
    // the hand comes after them with Root, at position 0, as its parent.
    EXPECT_EQ(only_clip(scene.file()).bones, (std::vector<ClipBone>{{"Root", -1}, {"Other", -1}, {"", 0}}));
}

TEST(FbxAnimations, WarnsInTheirOrder) {
    FbxScene scene;
    scene.global_settings = std::vector<Node>{FbxScene::P("UpAxis", {fbx::I(2)})};
    const auto arm = scene.limb("Arm", std::nullopt, {FbxScene::vector3("Lcl Scaling", 2, 2, 2)});
    const auto twin = scene.limb("ARM", arm);
    // The third argument gives the stack a second layer, which brings the layer warning.
    const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND}, 2);
    scene.curve(stack, arm, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 1.0f});
    scene.curve(stack, twin, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 1.0f});
    scene.curve(stack, arm, "Lcl Scaling", 'Y', {0, SECOND}, {2.0f, 2.5f});
    // One warning per cause: two layers, a scale track going from the rest scale of 2 to 2.5,
    // UpAxis 2, and Arm and ARM, which count as duplicate names although their case differs.
    EXPECT_EQ(only_clip(scene.file()).warnings,
              (std::vector<std::string>{"Only the first of 2 FBX animation layers was imported.",
                                        "Bone scale tracks are not supported by Roblox animation playback.",
                                        "Non-standard FBX axes may require re-export with Y-up and X-right.",
                                        "Duplicate bone names may be ambiguous in Roblox animation playback."}));
}

TEST(FbxAnimations, WarnsAboutScaleTracksThatMoveAwayFromTheRestScale) {
    struct Case {
        double rest;
        std::vector<float> keys;
        bool warns;
    } cases[] = {{1.0, {1.0f, 1.000005f}, false}, {1.0, {1.0f, 1.0001f}, true}, {2.0, {2.0f, 2.0f}, false}, {2.0, {1.0f}, true}};
    for (const auto& c : cases) {
        FbxScene scene;
        const auto bone = scene.limb("Arm", std::nullopt, {FbxScene::vector3("Lcl Scaling", c.rest, c.rest, c.rest)});
        const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND});
        // A rotation key gives the stack motion; scale keys alone make no clip.
        scene.curve(stack, bone, "Lcl Rotation", 'X', {0}, {1.0f});
        std::vector<std::int64_t> ticks;
        for (std::size_t i = 0; i < c.keys.size(); ++i) ticks.push_back(static_cast<std::int64_t>(i) * SECOND);
        scene.curve(stack, bone, "Lcl Scaling", 'Z', ticks, c.keys);
        // A key 0.000005 off the rest scale gives no warning while 0.0001 off does; a constant 2
        // on a rest of 2 gives none, and a single key of 1 on a rest of 2 gives one.
        EXPECT_EQ(only_clip(scene.file()).warnings.size(), c.warns ? 1u : 0u) << c.keys.back();
    }
}

TEST(FbxAnimations, NamesClipsAfterTheirStacksAndMakesNamesUnique) {
    // Names longer than 100 characters are cut to 100, and a suffixed copy is cut to 98 so that _2
    // still fits.
    const std::string long_name(120, 'n');
    struct Case {
        std::vector<std::string> stacks;
        std::vector<std::string> clips;
    } cases[] = {
        {{"Armature|Walk"}, {"Walk"}},
        {{""}, {"Animation"}},
        {{" | "}, {"Animation"}},
        {{"a|b|c"}, {"b|c"}},
        {{"\u3000Run\u2028"}, {"Run"}},
        {{"Take", "take", "Take"}, {"Take", "take_2", "Take_3"}},
        {{"STRASSE", "stra\u00dfe"}, {"STRASSE", "stra\u00dfe"}},
        {{long_name, long_name}, {long_name.substr(0, 100), long_name.substr(0, 98) + "_2"}},
    };
    for (const auto& c : cases) {
        FbxScene scene;
        const auto bone = scene.limb("Bone");
        float value = 0;
        for (const auto& name : c.stacks) {
            const auto stack = scene.stack(name, std::pair{std::int64_t{0}, SECOND});
            // Each stack ends 10 degrees further than the one before, so no two share their motion
            // and none is dropped.
            scene.curve(stack, bone, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, value += 10});
        }
        // Names lose everything up to the first '|', are trimmed of Unicode spaces such as U+3000
        // and U+2028, and become Animation when nothing is left. A name matching an earlier one in
        // all but case, as Take and take do, gets _n for its position; STRASSE and straße are not
        // taken as a match.
        EXPECT_EQ(names_of(extract_fbx_animations(scene.file())), c.clips) << c.stacks.front();
    }
}

TEST(FbxAnimations, DropsStacksWithTheSameMotion) {
    FbxScene scene;
    const auto bone = scene.limb("Bone");
    const auto first = scene.stack("First", std::pair{std::int64_t{0}, SECOND});
    const auto again = scene.stack("Again", std::pair{std::int64_t{0}, SECOND});
    const auto other = scene.stack("Other", std::pair{std::int64_t{0}, SECOND});
    scene.stack("Empty", std::pair{std::int64_t{0}, SECOND});  // no curves: no clip
    scene.curve(first, bone, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 10.0f});
    scene.curve(again, bone, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 10.0f});
    scene.curve(other, bone, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, -10.0f});
    // Again repeats First's motion and is dropped, while First keeps its place.
    EXPECT_EQ(names_of(extract_fbx_animations(scene.file())), (std::vector<std::string>{"First", "Other"}));
}

TEST(FbxAnimations, TellsNegativeZeroFromZeroWhenComparingStacks) {
    // Moves of +1e-9 and -1e-9 both round to zero, one of them negative: the stacks differ.
    FbxScene scene;
    const auto bone = scene.limb("Bone");
    const auto plus = scene.stack("Plus", std::pair{std::int64_t{0}, SECOND});
    const auto minus = scene.stack("Minus", std::pair{std::int64_t{0}, SECOND});
    const auto again = scene.stack("Again", std::pair{std::int64_t{0}, SECOND});
    scene.curve(plus, bone, "Lcl Translation", 'X', {0}, {1e-9f});
    scene.curve(minus, bone, "Lcl Translation", 'X', {0}, {-1e-9f});
    // 2e-9 also rounds to +0.0, the same as Plus, so Again is dropped.
    scene.curve(again, bone, "Lcl Translation", 'X', {0}, {2e-9f});
    const auto clips = extract_fbx_animations(scene.file());
    EXPECT_EQ(names_of(clips), (std::vector<std::string>{"Plus", "Minus"}));
    EXPECT_TRUE(std::signbit(clips.at(1).keyframes[0].transforms[0][0]));
}

TEST(FbxAnimations, KeepsAtMostThirtyTwoClips) {
    const auto with_stacks = [](int count) {
        FbxScene scene;
        const auto bone = scene.limb("Bone");
        for (int i = 0; i < count; ++i) {
            // Every stack is named S and differs only in its end angle.
            const auto stack = scene.stack("S", std::pair{std::int64_t{0}, SECOND});
            scene.curve(stack, bone, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, static_cast<float>(i + 1)});
        }
        return scene.file();
    };
    // Up to 64 stacks are read and 32 clips are kept; a 65th stack ends extraction with an error.
    EXPECT_EQ(extract_fbx_animations(with_stacks(40)).size(), 32u);
    EXPECT_EQ(extract_fbx_animations(with_stacks(64)).size(), 32u);
    EXPECT_EQ(error_of([&] { extract_fbx_animations(with_stacks(65)); }), "FBX contains more than 64 animation stacks.");
}

TEST(FbxAnimations, GivesNoClipsWithoutSomethingToAnimate) {
    FbxScene no_limbs;
    const auto mesh = no_limbs.add("Model", "Cube", "Mesh");
    no_limbs.curve(no_limbs.stack("Take", std::pair{std::int64_t{0}, SECOND}), mesh, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 1.0f});
    FbxScene scale_only;
    const auto bone = scale_only.limb("Bone");
    scale_only.curve(scale_only.stack("Take", std::pair{std::int64_t{0}, SECOND}), bone, "Lcl Scaling", 'X', {0, SECOND}, {1.0f, 2.0f});
    FbxScene empty_range;
    const auto still = empty_range.limb("Bone");
    empty_range.curve(empty_range.stack("Take", std::pair{SECOND, SECOND}), still, "Lcl Rotation", 'X', {0}, {1.0f});
    FbxScene no_layer;
    no_layer.limb("Bone");
    no_layer.add("AnimationStack", "Take", "");
    // No limb to animate, motion only on scale, a range whose start equals its stop, a stack with
    // no layer, an ASCII file with empty Objects and an empty binary document all give no clips
    // rather than an error.
    for (const std::string& file : {no_limbs.file(), scale_only.file(), empty_range.file(), no_layer.file(),
                                    std::string("; FBX 7.5.0 project file\nObjects: {}"), fbx::write({})}) {
        EXPECT_TRUE(extract_fbx_animations(file).empty());
    }
}

TEST(FbxAnimations, EndsTheExtractionOnInvalidData) {
    const auto scene_with = [](auto edit) {
        FbxScene scene;
        const auto bone = scene.limb("Bone");
        const auto stack = scene.stack("Take", std::pair{std::int64_t{0}, SECOND});
        edit(scene, bone, stack);
        return scene.file();
    };
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::string file;
        std::string error;
    } cases[] = {
        {"mismatched arrays", scene_with([](FbxScene& s, auto bone, auto stack) { s.curve(stack, bone, "Lcl Rotation", 'X', {0, SECOND}, {1.0f}); }),
         "FBX animation curve has mismatched key times and values."},
        {"times going back", scene_with([](FbxScene& s, auto bone, auto stack) { s.curve(stack, bone, "Lcl Rotation", 'X', {SECOND, 0}, {1.0f, 2.0f}); }),
         "FBX animation curve key times are not ordered."},
        {"default as text", scene_with([](FbxScene& s, auto bone, auto stack) {
             const auto curve = s.curve(stack, bone, "Lcl Rotation", 'X', {0}, {1.0f});
             // The curve object is found by its id, its first property, and a Default holding a
             // string is put before its other children.
             for (auto& object : s.objects)
                 if (object.properties[0] == fbx::L(curve)) object.children.insert(object.children.begin(), Node{"Default", {fbx::S("abc")}, {}});
         }),
         "FBX animation curve default is not a number."},
        {"key value not a number", scene_with([&](FbxScene& s, auto bone, auto stack) { s.curve(stack, bone, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, nan}); }),
         "FBX animation contains a number that is not finite."},
        {"infinite unit scale", scene_with([](FbxScene& s, auto bone, auto stack) {
             // An infinite UnitScaleFactor is reported the same way as a NaN key.
             s.global_settings = std::vector<Node>{FbxScene::P("UnitScaleFactor", {fbx::D(std::numeric_limits<double>::infinity())})};
             s.curve(stack, bone, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 1.0f});
         }),
         "FBX animation contains a number that is not finite."},
        {"custom frame rate not a number", scene_with([](FbxScene& s, auto bone, auto stack) {
             s.global_settings = std::vector<Node>{FbxScene::P("TimeMode", {fbx::I(14)}), FbxScene::P("CustomFrameRate", {fbx::D(std::nan(""))})};
             s.curve(stack, bone, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 1.0f});
         }),
         "FBX animation contains a number that is not finite."},
        {"cycle", scene_with([](FbxScene& s, auto bone, auto stack) {
             const auto child = s.limb("Child", bone);
             // Child's parent is Bone, and this link makes Bone's parent Child, closing a loop of
             // two models.
             s.connect(bone, child);
             s.curve(stack, child, "Lcl Rotation", 'X', {0, SECOND}, {0.0f, 1.0f});
         }),
         "FBX model hierarchy contains a cycle."},
        {"array of odd length", scene_with([](FbxScene& s, auto bone, auto stack) {
             const auto curve = s.curve(stack, bone, "Lcl Rotation", 'X', {0}, {1.0f});
             // The curve's last child, its key values, is swapped for an array whose byte length
             // the reader rejects.
             for (auto& object : s.objects)
                 if (object.properties[0] == fbx::L(curve)) object.children.back() = Node{"KeyValueFloat", {fbx::array('b', "abc")}, {}};
         }),
         "FBX array \"KeyValueFloat\" has an invalid byte length."},
    };
    // Each error ends the whole extraction with a BridgeError, rather than an empty or partial
    // result.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { extract_fbx_animations(c.file); }), c.error) << c.name;
}

TEST(FbxAnimations, ConvertsTicksToSecondsExactly) {
    struct Case {
        std::int64_t ticks;
        double seconds;
    } cases[] = {{0, 0.0}, {SECOND, 1.0}, {SECOND / 24, 1.0 / 24.0}, {-SECOND / 2, -0.5}, {SECOND * 3600, 3600.0}};
    // Conversions are exact, negative ticks and a whole hour included.
    for (const auto& c : cases) EXPECT_EQ(fbx_ticks_to_seconds(c.ticks), c.seconds) << c.ticks;
    // Even 2^62 ticks must convert to exactly this double.
    EXPECT_EQ(fbx_ticks_to_seconds(std::int64_t{1} << 62), 99849959.77425505);
}

// --- the corpus -------------------------------------------------------------------------------------

// A corpus file's objects and connections read here with the document reader, and the raw keys of the
// motion curves of one stack's first layer.
class RawScene {
public:
    // objects_ holds pointers into records_, which is declared first and so filled before this
    // loop; the pointers stay good only while records_ is unchanged. Children without an integer
    // first property are left out of the id map.
    explicit RawScene(const std::string& content) : records_(read_binary(content)) {
        for (const auto& child : top("Objects")->children)
            if (!child.properties.empty() && std::holds_alternative<std::int64_t>(child.properties[0]))
                objects_[std::get<std::int64_t>(child.properties[0])] = &child;
        links_ = connections(top("Connections"));
    }

    // False for an id that is not an object, rather than throwing.
    bool is(std::int64_t id, std::string_view name) const { return objects_.contains(id) && objects_.at(id)->name == name; }
    // Throws for an id that is not an object.
    const FbxNode& object(std::int64_t id) const { return *objects_.at(id); }

    // The first Model in id order with that name, or 0 when none has it.
    std::int64_t model_named(std::string_view name) const {
        for (const auto& [id, node] : objects_)
            if (node->name == "Model" && object_name(*node) == name) return id;
        return 0;
    }

    bool is_limb(std::int64_t id) const {
        // A limb is a Model whose third property is LimbNode.
        return is(id, "Model") && std::get<std::string>(objects_.at(id)->properties[2]) == "LimbNode";
    }

    // (model, "Lcl Rotation" or "Lcl Translation") -> per axis: tick -> value.
    using Keys = std::map<std::pair<std::int64_t, std::string>, std::array<std::map<std::int64_t, double>, 3>>;
    Keys motion_keys(std::string_view stack_name) const {
        // When several stacks share the name, the one with the highest id is used; 0 means none.
        std::int64_t stack = 0, layer = 0;
        for (const auto& [id, node] : objects_)
            if (node->name == "AnimationStack" && object_name(*node) == stack_name) stack = id;
        for (const auto& c : links_)
            if (c.destination == stack && is(c.source, "AnimationLayer") && layer == 0) layer = c.source;
        Keys keys;
        for (const auto& to_layer : links_) {
            if (to_layer.destination != layer || !is(to_layer.source, "AnimationCurveNode")) continue;
            for (const auto& target : links_) {
                // A curve node may link to several objects; only its first limb target with a
                // rotation or translation channel is used.
                if (target.source != to_layer.source || !is_limb(target.destination)) continue;
                if (target.channel != "Lcl Rotation" && target.channel != "Lcl Translation") continue;
                auto& axes = keys[{target.destination, target.channel}];
                for (const auto& curve : links_) {
                    if (curve.destination != to_layer.source || !is(curve.source, "AnimationCurve")) continue;
                    const auto ticks = array_values<std::int64_t>(object(curve.source), "KeyTime");
                    const auto values = array_values<float>(object(curve.source), "KeyValueFloat");
                    // The link's channel ends in the axis letter, so d|X, d|Y and d|Z give 0, 1
                    // and 2.
                    const auto axis = static_cast<std::size_t>(curve.channel.back() - 'X');
                    // Keys go into a map by tick, so a later curve on the same axis overwrites
                    // equal ticks.
                    for (std::size_t k = 0; k < ticks.size(); ++k) axes[axis][ticks[k]] = values[k];
                }
                break;
            }
        }
        return keys;
    }

    // The moving limbs and every limb above one of them.
    std::set<std::int64_t> bones(const Keys& keys) const {
        std::set<std::int64_t> out;
        for (const auto& [channel, axes] : keys) {
            out.insert(channel.first);
            // Non-limb ancestors are walked through but not added, so a limb above a Null still
            // counts.
            for (auto parent = parent_of(channel.first); parent; parent = parent_of(*parent))
                if (is_limb(*parent)) out.insert(*parent);
        }
        return out;
    }

private:
    const FbxNode* top(std::string_view name) const {
        // The first top-level record with that name.
        return &*std::find_if(records_.begin(), records_.end(), [&](const FbxNode& r) { return r.name == name; });
    }
    std::optional<std::int64_t> parent_of(std::int64_t model) const {
        std::optional<std::int64_t> parent;
        for (const auto& c : links_)
            if (c.kind == "OO" && c.source == model && is(c.source, "Model") && is(c.destination, "Model")) parent = c.destination;
        return parent;
    }

    std::vector<FbxNode> records_;
    std::map<std::int64_t, const FbxNode*> objects_;
    std::vector<FbxConnection> links_;
};

TEST(FbxAnimationsCorpus, BakesTheStacksOfTheCorpus) {
    struct Case {
        const char* file;
        std::vector<std::string> stacks;
        std::vector<std::string> clips;
    } cases[] = {
        {"Fox.fbx", {"root|Run", "root|Survey", "root|Walk"}, {"Run", "Survey", "Walk"}},
        {"Samba_Dancing.fbx", {"mixamo.com"}, {"mixamo.com"}},
        {"maya_game_sausage_7500_binary_combined.fbx", {"wiggle", "spin", "deform"}, {"wiggle", "spin", "deform"}},
        {"maya_kenney_character_7700_binary.fbx", {"Take 001"}, {"Take 001"}},
        {"maya_slime_7500_binary.fbx", {"Idle"}, {"Idle"}},
        {"maya_interpolation_modes_7500_binary.fbx", {}, {}},
        {"maya_cube_7400_binary.fbx", {}, {}},
        {"blender_340_z_up_7400_binary.fbx", {}, {}},
        {"skinning.fbx", {}, {}},
    };
    const Json& files = testing::corpus_reference().at("files");
    for (const auto& c : cases) {
        const std::string content = testing::corpus_file(c.file);
        const auto clips = extract_fbx_animations(content);
        // Clip names are the stack names with the part up to the first '|' dropped.
        ASSERT_EQ(names_of(clips), c.clips) << c.file;
        if (clips.empty()) continue;
        const RawScene raw(content);
        const Json& reference = files.at(c.file).at("fbx");
        // The frame rate follows the reference's TimeMode: 6 gives 30 fps, and any other value is
        // taken as 24 here.
        const double fps = reference.at("global_settings").at("TimeMode") == 6 ? 30.0 : 24.0;
        for (std::size_t i = 0; i < clips.size(); ++i) {
            const AnimationClip& clip = clips[i];
            // The expected bones are the clip stack's moving limbs and all the limbs above them.
            const auto bones = raw.bones(raw.motion_keys(c.stacks[i]));
            ASSERT_EQ(clip.bones.size(), bones.size()) << c.file;
            for (std::size_t b = 0; b < clip.bones.size(); ++b) {
                EXPECT_TRUE(bones.contains(raw.model_named(clip.bones[b].name))) << clip.bones[b].name;
                // Parents always come before their children.
                EXPECT_LT(clip.bones[b].parent, static_cast<std::int64_t>(b));
            }
            // For Samba_Dancing.fbx the clip's stack is one entry further on in the reference
            // list.
            const Json& stack = reference.at("animation_stacks")[i + (c.file == std::string("Samba_Dancing.fbx") ? 1 : 0)];
            double duration = clip.duration;
            // Only stacks with a local range in the reference have their duration checked;
            // otherwise the clip's own duration sets the expected frame count.
            if (!stack.at("local_start_s").is_null()) {
                duration = stack.at("local_stop_s").get<double>() - stack.at("local_start_s").get<double>();
                EXPECT_EQ(clip.duration, rounded(duration, 6)) << c.file;
            }
            const auto frames = static_cast<std::size_t>(std::nearbyint(duration * fps)) + 1;
            // Keyframes are round(duration × fps) + 1, capped by the pose budget for the bone
            // count.
            EXPECT_EQ(clip.keyframes.size(), std::min(frames, static_cast<std::size_t>(pose_budget(clip.bones.size())))) << c.file;
            // Y-up files with unique bone names: at most the scale-track warning (sausage "deform", slime).
            for (const auto& warning : clip.warnings) EXPECT_EQ(warning, SCALE_TRACK_WARNING) << c.file;
        }
    }
}

// A curve's value at `tick`, linear between its raw keys and held beyond them.
double value_at(const std::map<std::int64_t, double>& keys, std::int64_t tick) {
    const auto after = keys.upper_bound(tick);
    // A tick before the first key holds the first value; the map must not be empty, which the
    // caller checks.
    if (after == keys.begin()) return after->second;
    const auto at = std::prev(after);
    // Past the last key, or exactly on a key, that key's value is returned.
    if (after == keys.end() || at->first == tick) return at->second;
    // Between keys at 0 with value 1 and at 10 with value 3, tick 5 gives alpha 0.5 and value 2.
    const double alpha = static_cast<double>(tick - at->first) / static_cast<double>(after->first - at->first);
    return at->second + (after->second - at->second) * alpha;
}

TEST(FbxAnimationsCorpus, PosesAtFrameTimesMatchTheRawKeys) {
    // Fox.fbx "Walk": 24 fps, keys from 0; Blender keeps only the keys a channel needs.
    const std::string content = testing::corpus_file("Fox.fbx");
    const RawScene raw(content);
    const auto keys = raw.motion_keys("root|Walk");
    const auto clips = extract_fbx_animations(content);
    // Walk is the third clip, after Run and Survey.
    const AnimationClip& walk = clips.at(2);
    ASSERT_EQ(walk.name, "Walk");
    const double unit = 0.01;  // UnitScaleFactor 1: centimetres
    int checked = 0;
    for (std::size_t b = 0; b < walk.bones.size(); ++b) {
        const std::int64_t model = raw.model_named(walk.bones[b].name);
        const auto statics = properties70(raw.object(model));
        // With no pre or post rotation and no rotation order, a plain XYZ Euler turn gives the
        // expected rotation.
        ASSERT_FALSE(statics.contains("PreRotation") || statics.contains("PostRotation") || statics.contains("RotationOrder"));
        const auto static_vector = [&](const char* name) {
            std::array<double, 3> v{0, 0, 0};
            // Absent properties count as zeros.
            if (const auto it = statics.find(name); it != statics.end())
                for (std::size_t i = 0; i < 3; ++i) v[i] = std::get<double>(it->second[i]);
            return v;
        };
        const auto sampled = [&](const char* property, std::int64_t tick) {
            std::array<double, 3> v = static_vector(property);
            // An axis with raw keys takes its curve value at the tick; other axes keep the static
            // value.
            if (const auto it = keys.find({model, property}); it != keys.end())
                for (std::size_t axis = 0; axis < 3; ++axis)
                    if (!it->second[axis].empty()) v[axis] = value_at(it->second[axis], tick);
            return v;
        };
        // Translations are scaled by 0.01, the unit for a UnitScaleFactor of 1.
        const auto scaled = [&](std::array<double, 3> v) { return std::array<double, 3>{v[0] * unit, v[1] * unit, v[2] * unit}; };
        const auto rest_t = static_vector("Lcl Translation");
        const auto rest_r = static_vector("Lcl Rotation");
        for (std::size_t k = 0; k < walk.keyframes.size(); ++k) {
            // Frame k falls at k twenty-fourths of a second.
            const std::int64_t tick = static_cast<std::int64_t>(k) * (SECOND / 24);
            const auto expected = expected_pose(scaled(rest_t), euler_xyz(rest_r), scaled(sampled("Lcl Translation", tick)),
                                                euler_xyz(sampled("Lcl Rotation", tick)));
            for (std::size_t i = 0; i < 7; ++i)
                EXPECT_NEAR(walk.keyframes[k].transforms[b][i], expected[i], 1.5e-7) << walk.bones[b].name << " frame " << k;
            ++checked;
        }
    }
    // Every bone is checked at every keyframe, so the count must come to their product, 24 × 18,
    // and a clip with fewer frames or bones fails here.
    EXPECT_EQ(checked, 24 * 18);
}

}  // namespace
}  // namespace zelvo::formats
