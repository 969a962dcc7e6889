// Every formula is evaluated as written, left to right, and this unit is built without floating-point
// contraction: the pose values must match to the last bit on every platform, signs of zero included.
#include "formats/animation_math.hpp"

#include "support/numbers.hpp"

#include <algorithm>
#include <cmath>

namespace zelvo::formats {
namespace {

// Shorter quaternions become the identity instead of being divided by a length near zero.
constexpr double MIN_QUATERNION_LENGTH = 1e-08;
// Above this dot product sin(angle) is near zero, so the rotations are blended linearly and
// renormalised instead of divided by it.
constexpr double LINEAR_SLERP_DOT = 0.9995;
constexpr int POSE_PLACES = 7;

// Components are (x, y, z, w), w last.
Quaternion conjugate(const Quaternion& q) {
    return {-q[0], -q[1], -q[2], q[3]};
}

double dot(const Quaternion& a, const Quaternion& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

}  // namespace

Quaternion normalize_quaternion(const Quaternion& value) {
    const double length = std::sqrt(value[0] * value[0] + value[1] * value[1] + value[2] * value[2] + value[3] * value[3]);
    if (length <= MIN_QUATERNION_LENGTH) return IDENTITY_QUATERNION;
    return {value[0] / length, value[1] / length, value[2] / length, value[3] / length};
}

// Hamilton product; order matters, and as a rotation a * b applies b first, then a.
Quaternion quaternion_multiply(const Quaternion& a, const Quaternion& b) {
    const auto [ax, ay, az, aw] = a;
    const auto [bx, by, bz, bw] = b;
    return {
        aw * bx + ax * bw + ay * bz - az * by,
        aw * by - ax * bz + ay * bw + az * bx,
        aw * bz + ax * by - ay * bx + az * bw,
        aw * bw - ax * bx - ay * by - az * bz,
    };
}

// Computes q v q*, which rotates v only when `rotation` has unit length.
Vector3 rotate_vector(const Quaternion& rotation, const Vector3& vector) {
    const Quaternion rotated =
        quaternion_multiply(quaternion_multiply(rotation, {vector[0], vector[1], vector[2], 0.0}), conjugate(rotation));
    return {rotated[0], rotated[1], rotated[2]};
}

Quaternion slerp(const Quaternion& first, const Quaternion& second, double alpha) {
    const Quaternion from = normalize_quaternion(first);
    Quaternion to = normalize_quaternion(second);
    double cosine = dot(from, to);
    // q and -q give the same rotation; flipping one makes the blend take the shorter arc.
    if (cosine < 0.0) {
        to = {-to[0], -to[1], -to[2], -to[3]};
        cosine = -cosine;
    }
    if (cosine > LINEAR_SLERP_DOT) {
        Quaternion blend;
        for (std::size_t i = 0; i < 4; ++i) blend[i] = from[i] + (to[i] - from[i]) * alpha;
        return normalize_quaternion(blend);
    }
    const double angle = std::acos(std::clamp(cosine, -1.0, 1.0));
    const double from_weight = std::sin((1.0 - alpha) * angle);
    const double to_weight = std::sin(alpha * angle);
    const double sine = std::sin(angle);
    Quaternion result;
    // Unlike the linear branch, this result is not renormalised.
    for (std::size_t i = 0; i < 4; ++i) result[i] = (from_weight * from[i] + to_weight * to[i]) / sine;
    return result;
}

PoseDelta roblox_pose_delta(const Transform& rest, const Transform& animated) {
    const Quaternion inverse = conjugate(rest.rotation);
    const Quaternion rotation = quaternion_multiply(inverse, animated.rotation);
    const Vector3 position = rotate_vector(inverse, {animated.translation[0] - rest.translation[0],
                                                     animated.translation[1] - rest.translation[1],
                                                     animated.translation[2] - rest.translation[2]});
    // Mirrors along z: position z and the rotation's x and y change sign, as a rotation does under
    // that mirror.
    const PoseDelta delta{position[0], position[1], -position[2], -rotation[0], -rotation[1], rotation[2], rotation[3]};
    PoseDelta rounded;
    // Rounding to 7 places lets append_rounded_number print these values on its fast path.
    for (std::size_t i = 0; i < delta.size(); ++i) rounded[i] = numbers::round_decimal(delta[i], POSE_PLACES);
    return rounded;
}

}  // namespace zelvo::formats
