// Pose values worked out in the tests from raw keys, with their own quaternion arithmetic and rounding,
// to check the bakers against.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zelvo::testing {

// Correctly rounded to `places` decimals through the C library's formatter.
inline double rounded(double value, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return std::strtod(text, nullptr);
}

using Quat = std::array<double, 4>;

inline Quat multiply(const Quat& a, const Quat& b) {
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

inline Quat unit(const Quat& q) {
    const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    return {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
}

// The pose of a joint at `translation`/`rotation` against its rest, computed here from the raw values.
inline std::array<double, 7> expected_pose(const std::array<double, 3>& rest_t, const Quat& rest_q, const std::array<double, 3>& t,
                                    const Quat& q) {
    const Quat inverse{-rest_q[0], -rest_q[1], -rest_q[2], rest_q[3]};
    const Quat rotation = multiply(inverse, q);
    const Quat moved = multiply(multiply(inverse, {t[0] - rest_t[0], t[1] - rest_t[1], t[2] - rest_t[2], 0.0}),
                                {-inverse[0], -inverse[1], -inverse[2], inverse[3]});
    const std::array<double, 7> raw{moved[0], moved[1], -moved[2], -rotation[0], -rotation[1], rotation[2], rotation[3]};
    std::array<double, 7> out;
    for (std::size_t i = 0; i < 7; ++i) out[i] = rounded(raw[i], 7);
    return out;
}

// The rotation of Euler angles in degrees applied X, then Y, then Z.
inline Quat euler_xyz(const std::array<double, 3>& degrees) {
    const double k = 3.141592653589793 / 180.0;
    const auto axis = [&](int i) {
        Quat q{0, 0, 0, std::cos(degrees[static_cast<std::size_t>(i)] * k / 2)};
        q[static_cast<std::size_t>(i)] = std::sin(degrees[static_cast<std::size_t>(i)] * k / 2);
        return q;
    };
    return unit(multiply(multiply(axis(2), axis(1)), axis(0)));
}

}  // namespace zelvo::testing
