// Number formatting that must not depend on the process locale or the C runtime.
#pragma once

#include <cstdint>
#include <string>

namespace zelvo::numbers {

// Correctly rounded fixed notation from the exact binary value, ties to even: (1.25, 1) -> "1.2".
std::string format_fixed(double value, int places);

// Rounds to `places` decimals through the correctly rounding formatter and reads back; keeps -0.0.
double round_decimal(double value, int places);

// An ASCII comma every three digits: 1234567 -> "1,234,567". Wide enough for counts that a file
// claims beyond 64 bits.
std::string with_thousands(__int128 value);

// Round half to even to an integer, bounded: NaN gives 0, values beyond the range saturate.
std::int64_t round_half_even(double value);

// Truncation toward zero; nullopt-free variant that reports whether the double fits an int64.
bool truncate_to_int64(double value, std::int64_t& out);

}  // namespace zelvo::numbers
