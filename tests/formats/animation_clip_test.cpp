/*
 * Tests the clip helpers: the keyframe budget for a bone count, the fast number writer and
 * clip_json_text against the general JSON writer, exact motion comparison, and build_skeleton's
 * walk over a hierarchy. Hierarchy cases give a parent function, a predicate on nodes, a node
 * count and the message thrown when a walk meets a cycle.
 */
#include "formats/animation_clip.hpp"

#include "formats/corpus.hpp"
#include "formats/error_of.hpp"
#include "formats/fbx_animations.hpp"
#include "formats/glb_animations.hpp"
#include "support/json_text.hpp"
#include "support/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zelvo::formats {
namespace {

TEST(AnimationClip, PoseBudgetFollowsTheBoneCount) {
    struct Case {
        std::size_t bones;
        std::int64_t budget;
    } cases[] = {{0, 25000}, {1, 25000}, {100, 250}, {8333, 3}, {8334, 2}, {12500, 2}, {20000, 2}};
    // Each expected budget is 25000 divided by the bone count, rounded down and never below 2,
    // with 0 bones taken as 1: 8333 bones give 3, 8334 give 2, and 20000 would give 1 but expect
    // 2.
    for (const auto& c : cases) EXPECT_EQ(pose_budget(c.bones), c.budget) << c.bones;
}

TEST(AnimationClip, WritesRoundedNumbersAsTheGeneralWriterDoes) {
    // A fixed seed keeps the 200000 draws the same on every run; they span magnitudes from about
    // 1e-12 to 1e10.
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 10);
    for (int i = 0; i < 200000; ++i) {
        const double raw = unit(random) * std::pow(10.0, exponent(random));
        for (const int places : {6, 7}) {
            // The fast writer gets values already rounded to the same places; ASSERT stops at the
            // first mismatch instead of reporting thousands.
            const double value = numbers::round_decimal(raw, places);
            std::string fast;
            append_rounded_number(fast, value, places);
            ASSERT_EQ(fast, json_text::format_double(value)) << raw << " at " << places;
        }
    }
    // Signed zero, values at and just under 1e-4, values near 1e8, and 0.1 + 0.2, which is not
    // exactly 0.3, all written at 7 places.
    for (const double value : {0.0, -0.0, 1e-4, -1e-4, 9.9999999e-05, 1e8 - 0.5, 1e8, 12345678.1234567, 0.5, 2.0, 1e-7, 0.1 + 0.2}) {
        std::string fast;
        append_rounded_number(fast, value, 7);
        EXPECT_EQ(fast, json_text::format_double(value)) << value;
    }
}

TEST(AnimationClip, WritesTheSameTextAsTheJsonForm) {
    for (const auto* name : {"Fox.glb", "CesiumMan.glb", "RiggedSimple.glb", "Fox.fbx", "maya_slime_7500_binary.fbx"}) {
        const std::string content = testing::corpus_file(name);
        const auto clips = std::string_view(name).ends_with(".glb") ? extract_animations(content) : extract_fbx_animations(content);
        ASSERT_FALSE(clips.empty()) << name;
        for (const auto& clip : clips) EXPECT_EQ(clip_json_text(clip), json_text::to_wire(to_json(clip))) << name;
    }
    // A name with a quote and a non-ASCII letter, a bone named by a control character, and two
    // warnings, so escaping is compared as well as numbers.
    AnimationClip odd{"Quote \" and \u00e9", "GLB", 1e-5, true, {{"\u0001", -1}}, {}, {"w1", "w2"}};
    // Negative zero, 1e-7, a half-way value and 1e20 in one transform.
    odd.keyframes.push_back({-0.0, {{-0.0, 1e-7, 123456789.5, -2.5e-5, 0.0, 1e20, 1.0}}, {Easing::constant}});
    EXPECT_EQ(clip_json_text(odd), json_text::to_wire(to_json(odd)));
}

TEST(AnimationClip, ComparesMotionByExactValues) {
    const auto clip = [](double x) {
        AnimationClip c{"A", "FBX", 1.0, false, {{"Bone", -1}}, {}, {}};
        c.keyframes.push_back({0.0, {{x, 0, 0, 0, 0, 0, 1}}, {Easing::linear}});
        return c;
    };
    // Name and warnings differ but the motion is the same, so same_motion holds.
    AnimationClip renamed = clip(0.5);
    renamed.name = "B";
    renamed.warnings = {"different"};
    EXPECT_TRUE(same_motion(clip(0.5), renamed));
    // 0.0 and -0.0 compare equal with ==, yet count as different motion here, as does a change of
    // 1e-7.
    EXPECT_FALSE(same_motion(clip(0.0), clip(-0.0)));
    EXPECT_FALSE(same_motion(clip(0.5), clip(0.5000001)));
    AnimationClip longer = clip(0.5);
    longer.keyframes.push_back(longer.keyframes.front());
    EXPECT_FALSE(same_motion(clip(0.5), longer));
}

TEST(AnimationClip, BuildsDeepHierarchiesInLinearTime) {
    // A chain of 200,000 joints with every joint animated: each node is walked once.
    constexpr std::int64_t COUNT = 200000;
    // Joints are listed deepest first, so the result's order has to come from the hierarchy, not
    // from this list.
    std::vector<std::int64_t> animated(COUNT);
    for (std::int64_t i = 0; i < COUNT; ++i) animated[static_cast<std::size_t>(i)] = COUNT - 1 - i;
    const Hierarchy chain{[](std::int64_t n) { return n > 0 ? std::optional<std::int64_t>(n - 1) : std::nullopt; },
                          [](std::int64_t) { return true; }, COUNT, "cycle"};
    // Each joint's parent is the one before it; a walk repeated from every joint to the root would
    // take about 2e10 steps.
    const Skeleton skeleton = build_skeleton(animated, chain);
    ASSERT_EQ(skeleton.nodes.size(), static_cast<std::size_t>(COUNT));
    for (std::int64_t i = 0; i < COUNT; ++i) {
        // Nodes come out root first, and each parent is given as a position in nodes, here i - 1.
        EXPECT_EQ(skeleton.nodes[static_cast<std::size_t>(i)], i);
        ASSERT_EQ(skeleton.parents[static_cast<std::size_t>(i)], i - 1);
    }
}

TEST(AnimationClip, RefusesCyclesWhereverTheWalkMeetsThem) {
    // 0 <- 1 <- 2 <- 3 <- 1: a walk up from 3 never reaches a root.
    const Hierarchy looped{[](std::int64_t n) -> std::optional<std::int64_t> {
                               if (n == 0) return std::nullopt;
                               // Node 1's parent is 3, so the walk from 3 goes 3, 2, 1, 3 and
                               // repeats.
                               return n == 1 ? 3 : n - 1;
                           },
                           [](std::int64_t) { return true; }, 4, "the hierarchy loops"};
    EXPECT_EQ(testing::error_of([&] { build_skeleton({3}, looped); }), "the hierarchy loops");
    const Hierarchy fine{[](std::int64_t n) { return n > 0 ? std::optional<std::int64_t>(n - 1) : std::nullopt; },
                         [](std::int64_t n) { return n % 2 == 0; }, 4, "the hierarchy loops"};
    // Node 1 fails the predicate and is skipped, while 3 is kept although it fails too, because it
    // is animated.
    const Skeleton skeleton = build_skeleton({3}, fine);
    EXPECT_EQ(skeleton.nodes, (std::vector<std::int64_t>{0, 2, 3}));
    // Parents are positions in nodes: node 2 walks past the skipped node 1 to node 0 at position
    // 0, and node 3's parent is node 2 at position 1.
    EXPECT_EQ(skeleton.parents, (std::vector<std::int64_t>{-1, 0, 1}));
}

}  // namespace
}  // namespace zelvo::formats
