/*
 * Checks the decimal formatting and rounding helpers against exact strings and values, with cases
 * chosen at binary ties, signed zeros and the edges of int64.
 */
#include "support/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelvo::numbers {
namespace {

// format_fixed rounds the stored binary value, not the literal: 0.25 and 1.25 are exact ties and
// go to the even digit, while 0.35 is stored just below its tie and 0.05 just above.
TEST(Numbers, OneDecimalRoundsTheExactBinaryValueTiesToEven) {
    struct Case {
        double value;
        int places;
        std::string_view text;
    };
    // 52166657 / 1048576 is 49.75 plus 1/1048576, just above the tie, so it gives 49.8; -0.04
    // rounds to zero and keeps its minus sign.
    const Case cases[] = {{0.25, 1, "0.2"}, {1.25, 1, "1.2"}, {0.35, 1, "0.3"},  {0.05, 1, "0.1"},
                          {52166657.0 / 1048576.0, 1, "49.8"}, {50.0, 0, "50"}, {2.5, 0, "2"}, {-0.04, 1, "-0.0"}};
    for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.places), c.text) << c.value;
}

TEST(Numbers, RoundDecimalKeepsNegativeZero) {
    EXPECT_EQ(round_decimal(0.1234565, 6), 0.123456);
    EXPECT_EQ(round_decimal(1.0000004999, 6), 1.0);
    // EXPECT_EQ cannot tell -0.0 from 0.0, so signbit confirms the negative sign survived
    // rounding.
    const double z = round_decimal(-0.0000001, 6);
    EXPECT_EQ(z, 0.0);
    EXPECT_TRUE(std::signbit(z));
}

TEST(Numbers, ThousandsSeparatorsAreAsciiCommas) {
    EXPECT_EQ(with_thousands(20001), "20,001");
    EXPECT_EQ(with_thousands(1234567), "1,234,567");
    EXPECT_EQ(with_thousands(999), "999");
    EXPECT_EQ(with_thousands(-1000), "-1,000");
    EXPECT_EQ(with_thousands(0), "0");
    // These __int128 inputs reach past int64: 3e19, and one below INT64_MIN.
    EXPECT_EQ(with_thousands(static_cast<__int128>(30'000'000'000) * 1'000'000'000), "30,000,000,000,000,000,000");
    EXPECT_EQ(with_thousands(-static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) - 2),
              "-9,223,372,036,854,775,809");
}

// Ties go to the even integer (2.5 to 2, 3.5 to 4); NaN gives 0 and values beyond int64 saturate
// at its maximum.
TEST(Numbers, RoundHalfEvenAndTruncation) {
    EXPECT_EQ(round_half_even(0.125 * 100), 12);
    EXPECT_EQ(round_half_even(0.135 * 100), 14);
    EXPECT_EQ(round_half_even(0.025 * 100), 2);
    EXPECT_EQ(round_half_even(2.5), 2);
    EXPECT_EQ(round_half_even(3.5), 4);
    EXPECT_EQ(round_half_even(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(round_half_even(1e300), std::numeric_limits<std::int64_t>::max());
    // truncate_to_int64 cuts toward zero and returns false for infinity and for 1e19, above
    // int64's maximum of about 9.22e18.
    std::int64_t v = 0;
    EXPECT_TRUE(truncate_to_int64(-3.7, v));
    EXPECT_EQ(v, -3);
    EXPECT_TRUE(truncate_to_int64(-0.5, v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(truncate_to_int64(std::numeric_limits<double>::infinity(), v));
    EXPECT_FALSE(truncate_to_int64(1e19, v));
}

}  // namespace
}  // namespace zelvo::numbers
