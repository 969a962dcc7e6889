// Vector and quaternion arithmetic shared by the animation bakers, and the Roblox pose delta of a joint.
#pragma once

#include <array>

namespace zelvo::formats {

using Vector3 = std::array<double, 3>;     // x, y, z
using Quaternion = std::array<double, 4>;  // x, y, z, w (w is the scalar part)
// [px, py, pz, qx, qy, qz, qw], each rounded to 7 decimal places.
using PoseDelta = std::array<double, 7>;

inline constexpr Quaternion IDENTITY_QUATERNION{0.0, 0.0, 0.0, 1.0};

// The local transform of one joint relative to its parent, in the source file's axes.
struct Transform {
    Vector3 translation{0.0, 0.0, 0.0};
    Quaternion rotation = IDENTITY_QUATERNION;
    Vector3 scale{1.0, 1.0, 1.0};
};

// The quaternion divided by its length; the identity when the length is at most 1e-08.
Quaternion normalize_quaternion(const Quaternion& value);

// The Hamilton product a·b: b applied first, then a.
Quaternion quaternion_multiply(const Quaternion& a, const Quaternion& b);

// The vector rotated by q·v·conj(q); q is not normalized first.
Vector3 rotate_vector(const Quaternion& rotation, const Vector3& vector);

// Spherical interpolation along the shorter arc; alpha is not clamped.
Quaternion slerp(const Quaternion& first, const Quaternion& second, double alpha);

// The animated transform against the rest transform, in the rest pose's frame, mirrored into Roblox's
// frame through the XY plane. Scale plays no part.
PoseDelta roblox_pose_delta(const Transform& rest, const Transform& animated);

}  // namespace zelvo::formats
