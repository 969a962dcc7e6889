/*
 * Tests the quaternion and pose helpers, with quaternions stored as x, y, z, w. expect_bits
 * compares bit patterns so signs of zero and the last bit count, while expect_near allows 1e-12
 * where trigonometry makes exact values out of reach. The pose delta cases fix the axis signs, the
 * order of rest inverse and pose, and the rounding to seven places that roblox_pose_delta applies.
 */
#include "formats/animation_math.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

namespace zelvo::formats {
namespace {

// Equal to the last bit, signs of zero included.
void expect_bits(std::span<const double> actual, std::span<const double> expected, const char* label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    // Compared as bit patterns because == treats 0.0 and -0.0 as equal.
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(actual[i]), std::bit_cast<std::uint64_t>(expected[i]))
            << label << " [" << i << "]: " << actual[i] << " vs " << expected[i];
}

void expect_near(const Quaternion& actual, const Quaternion& expected, const char* label) {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-12) << label << " [" << i << "]";
}

// sin and cos of 45 degrees, so Y_90 is a quarter turn about Y.
constexpr double HALF_SQRT2 = 0.7071067811865476;
constexpr Quaternion Y_90{0.0, HALF_SQRT2, 0.0, HALF_SQRT2};

Quaternion about_y(double degrees) {
    // A turn by an angle uses half of it: 90 degrees give the sin and cos of 45.
    const double half = degrees * (std::numbers::pi / 180.0) / 2.0;
    return {0.0, std::sin(half), 0.0, std::cos(half)};
}

TEST(AnimationMath, NormalizeQuaternion) {
    expect_bits(normalize_quaternion({0.0, 0.0, 0.0, 0.0}), IDENTITY_QUATERNION, "zero");
    // Lengths of zero and 1e-8 give the identity while 2e-8 is normalized, so the cut-off lies
    // between them.
    expect_bits(normalize_quaternion({1e-8, 0.0, 0.0, 0.0}), IDENTITY_QUATERNION, "length 1e-08");
    // {0, 0, 0, 2} divided by its length 2 is exactly the identity.
    expect_bits(normalize_quaternion({0.0, 0.0, 0.0, 2.0}), IDENTITY_QUATERNION, "by division");
    // Length 5, so the components become -3/5 and 4/5, matching the literals to the last bit.
    expect_bits(normalize_quaternion({0.0, -3.0, 0.0, 4.0}), Quaternion{0.0, -0.6, 0.0, 0.8}, "3-4-5");
    const Quaternion tiny = normalize_quaternion({2e-8, 0.0, 0.0, 0.0});
    expect_bits(tiny, Quaternion{1.0, 0.0, 0.0, 0.0}, "just above the threshold");
}

TEST(AnimationMath, QuaternionMultiply) {
    const Quaternion q{0.1, -0.2, 0.3, 0.9};
    expect_bits(quaternion_multiply(IDENTITY_QUATERNION, q), q, "identity on the left");
    expect_bits(quaternion_multiply(q, IDENTITY_QUATERNION), q, "identity on the right");
    // 90 degrees about X, then 90 degrees about Y: b is applied first.
    const Quaternion x_90{HALF_SQRT2, 0.0, 0.0, HALF_SQRT2};
    // The product a * b applies b first: x_90 then Y_90 gives {0.5, 0.5, -0.5, 0.5}, and swapping
    // the factors flips the sign of z.
    expect_near(quaternion_multiply(Y_90, x_90), {0.5, 0.5, -0.5, 0.5}, "y after x");
    expect_near(quaternion_multiply(x_90, Y_90), {0.5, 0.5, 0.5, 0.5}, "x after y");
}

TEST(AnimationMath, RotateVector) {
    // A quarter turn about Y takes +X to -Z.
    const Vector3 rotated = rotate_vector(Y_90, {1.0, 0.0, 0.0});
    EXPECT_NEAR(rotated[0], 0.0, 1e-15);
    EXPECT_NEAR(rotated[1], 0.0, 1e-15);
    EXPECT_NEAR(rotated[2], -1.0, 1e-15);
    // The quaternion is not normalized first: a quaternion of length 2 scales by 4.
    const Vector3 scaled = rotate_vector({0.0, 0.0, 0.0, 2.0}, {1.0, 2.0, 3.0});
    expect_bits(scaled, Vector3{4.0, 8.0, 12.0}, "unnormalized");
}

TEST(AnimationMath, Slerp) {
    const Quaternion from = IDENTITY_QUATERNION;
    expect_near(slerp(from, Y_90, 0.0), from, "alpha 0");
    expect_near(slerp(from, Y_90, 1.0), Y_90, "alpha 1");
    expect_near(slerp(from, Y_90, 0.5), about_y(45.0), "halfway");
    // Alpha 2 carries the 90 degree path on to 180 degrees.
    expect_near(slerp(from, Y_90, 2.0), about_y(180.0), "extrapolated");
    // The shorter arc: the negated target is the same rotation.
    const Quaternion negated{-Y_90[0], -Y_90[1], -Y_90[2], -Y_90[3]};
    expect_near(slerp(from, negated, 0.5), about_y(45.0), "shorter arc");
    // Inputs are normalized first.
    expect_near(slerp({0.0, 0.0, 0.0, 3.0}, {0.0, 5.0, 0.0, 5.0}, 0.5), about_y(45.0), "unnormalized inputs");

    // q and -q: q at every alpha.
    const Quaternion q = normalize_quaternion({0.1, 0.2, 0.3, 0.9});
    // q and -q are the same rotation with a dot product of -1; taking the shorter arc turns -q
    // into q, so no angle is swept at any alpha, extrapolated ones included.
    for (const double alpha : {-1.0, 0.0, 0.3, 1.0, 2.5})
        expect_near(slerp(q, {-q[0], -q[1], -q[2], -q[3]}, alpha), q, "q and -q");

    // Above a dot product of 0.9995 the path is the normalized linear blend, which differs from the arc
    // in the last bits.
    const Quaternion a = about_y(0.0);
    // about_y halves the angle again, so b's w is 0.9996 and its dot product with the identity is
    // 0.9996.
    const Quaternion b = about_y(2.0 * std::acos(0.9996) * 180.0 / std::numbers::pi);
    ASSERT_GT(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3], 0.9995);
    Quaternion blend;
    // The expected value for the linear path: a component-wise blend a quarter of the way, then
    // normalized.
    for (std::size_t i = 0; i < 4; ++i) blend[i] = a[i] + (b[i] - a[i]) * 0.25;
    expect_bits(slerp(a, b, 0.25), normalize_quaternion(blend), "linear path");
}

TEST(AnimationMath, RobloxPoseDeltaExamples) {
    const Transform rest;
    Transform moved;
    moved.translation = {1.0, 2.0, 3.0};
    // With an identity rest the delta is the pose: translation with z negated, then the rotation
    // with x and y negated, which turns the identity's zeros into -0.0.
    expect_bits(roblox_pose_delta(rest, moved), PoseDelta{1.0, 2.0, -3.0, -0.0, -0.0, 0.0, 1.0}, "translation");

    Transform turned;
    turned.rotation = Y_90;
    const PoseDelta turn = roblox_pose_delta(rest, turned);
    // Y_90's y is negated and the values rounded to 7 places, giving 0.7071068.
    expect_bits(std::span(turn).subspan(3), std::array{-0.0, -0.7071068, 0.0, 0.7071068}, "rotation about Y");

    Transform rest_turned;
    rest_turned.rotation = Y_90;
    Transform turned_and_moved = rest_turned;
    turned_and_moved.translation = {1.0, 0.0, 0.0};
    const PoseDelta local = roblox_pose_delta(rest_turned, turned_and_moved);
    // The inverse rest turn takes +X to +Z, and negating z gives -1.
    expect_bits(std::span(local).first(3), std::array{0.0, 0.0, -1.0}, "position in the rest frame");
    // Rest and pose rotations match, so the relative rotation is the identity with negated x and
    // y.
    expect_bits(std::span(local).subspan(3), std::array{-0.0, -0.0, 0.0, 1.0}, "no relative rotation");

    // The rest's inverse comes first: a rest turned about X and a pose turned about Y do not commute.
    Transform rest_about_x;
    rest_about_x.rotation = {HALF_SQRT2, 0.0, 0.0, HALF_SQRT2};
    const PoseDelta crossed = roblox_pose_delta(rest_about_x, turned);
    // conj(x_90) * Y_90 is {-0.5, 0.5, -0.5, 0.5}, and negating x and y gives these values.
    expect_bits(std::span(crossed).subspan(3), std::array{0.5, -0.5, -0.5, 0.5}, "inverse rest, then pose");

    // Scale plays no part.
    Transform scaled = turned_and_moved;
    scaled.scale = {2.0, 3.0, 4.0};
    // Only translation and rotation feed the delta, so a scale of 2, 3, 4 leaves it bit for bit
    // equal to local.
    expect_bits(roblox_pose_delta(rest_turned, scaled), local, "scale ignored");
}

TEST(AnimationMath, PoseDeltaRoundsToSevenPlacesKeepingNegativeZero) {
    Transform tiny;
    // 2.5e-8 is under half of 1e-7 and rounds to 0.0; -1e-9 rounds to -0.0, keeping its sign; z
    // lies just under the half-way point above 0.1234567 and, once negated, rounds to -0.1234567.
    tiny.translation = {2.5e-08, -1e-09, 0.123456749999};
    const PoseDelta delta = roblox_pose_delta(Transform{}, tiny);
    expect_bits(std::span(delta).first(3), std::array{0.0, -0.0, -0.1234567}, "rounded");
}

}  // namespace
}  // namespace zelvo::formats
