#include "support/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelvo::numbers {

std::string format_fixed(double value, int places) {
    if (!std::isfinite(value)) throw std::invalid_argument("non-finite number cannot be formatted");
    // 1e308 in fixed notation needs 309 digits plus the fraction.
    char buf[400];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, places);
    return std::string(buf, result.ptr);
}

double round_decimal(double value, int places) {
    if (!std::isfinite(value)) return value;
    const std::string text = format_fixed(value, places);
    double out = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars reads "-0.000000" as -0.0, so the sign of zero survives.
    return out;
}

std::string with_thousands(__int128 value) {
    // Digits from the lowest up, on the magnitude, which holds even the most negative value.
    auto magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    const std::size_t sign = value < 0 ? 1 : 0;
    std::string out = digits.substr(0, sign);
    const std::size_t n = digits.size() - sign;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[sign + i]);
    }
    return out;
}

std::int64_t round_half_even(double value) {
    if (std::isnan(value)) return 0;
    // nearbyint uses the current rounding mode, which the bridge never changes: ties to even.
    const double rounded = std::nearbyint(value);
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (rounded >= limit) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

bool truncate_to_int64(double value, std::int64_t& out) {
    if (!std::isfinite(value)) return false;
    const double truncated = std::trunc(value);
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (truncated >= limit || truncated < -limit) return false;
    out = static_cast<std::int64_t>(truncated);
    return true;
}

}  // namespace zelvo::numbers
