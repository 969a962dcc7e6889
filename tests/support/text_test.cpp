/*
 * Checks the text helpers against Unicode and Python str behaviour: lossy UTF-8 decoding and
 * validity, code point counting and cutting, Python's whitespace and line breaks, full case
 * mapping, letter-or-digit classes and strict decimal parsing. Each case pairs an input with its
 * exact expected result.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zelvo::text {
namespace {

// A truncated but otherwise valid sequence becomes one U+FFFD; bytes that cannot continue a
// sequence each become their own, as in the surrogate, beyond-U+10FFFF and overlong cases. In E2
// 28 A1, '(' is no continuation byte, so E2 alone is replaced, '(' kept and A1 replaced.
TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string_view bytes;
        std::string_view expected;
    };
    const Case cases[] = {
        {"ok", "ok"},
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\xE2\x82", "\uFFFD"},
        {"\xC0\x80", "\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE2\x28\xA1", "\uFFFD(\uFFFD"},
        {"a\x85z", "a\uFFFDz"},
        {"\xF0\x9F\x98\x80", "\U0001F600"},
    };
    // Input counts as valid exactly when lossy decoding leaves it unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.bytes;
    }
}

TEST(Utf8, LengthsAndCutsCountCodePoints) {
    std::string emoji;
    // 60 four-byte emoji are 240 bytes; cutting to 42 code points leaves 42 * 4 = 168 bytes, never
    // half a code point.
    for (int i = 0; i < 60; ++i) emoji += "\U0001F600";
    EXPECT_EQ(code_point_length(emoji), 60u);
    const std::string cut = truncate_code_points(emoji, 42);
    EXPECT_EQ(code_point_length(cut), 42u);
    EXPECT_EQ(cut.size(), 168u);
    // A limit above the length returns the text unchanged.
    EXPECT_EQ(truncate_code_points("abc", 10), "abc");
}

TEST(WhiteSpace, FollowsPythonIsspace) {
    // Python's isspace includes 0x1C to 0x1F, NEL and the no-break spaces, but not zero-width
    // space, 0x180E or the byte-order mark.
    for (char32_t c : {0x09, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                       0x205F, 0x3000})
        EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {0x200B, 0x180E, 0xFEFF, 0x08, 0x41})
        EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(strip("\u3000 a b\u2028\n"), "a b");
    // strip removes only those spaces, so a leading zero-width space stays.
    EXPECT_EQ(strip("\u200Bx"), "\u200Bx");
    // The ideographic space separates "1" from "2" and runs of spaces give no empty parts: f, 1,
    // 2, 3.
    const auto parts = split_whitespace(" f 1\u30002  3 ");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[2], "2");
}

TEST(Lines, SplitLikeSplitlines) {
    using V = std::vector<std::string_view>;
    // Breaks include \v, \f, 0x1C, NEL and U+2028; \r\n counts once, a final break adds no empty
    // line, but "x\n\n" keeps one.
    EXPECT_EQ(split_lines("A\u2028B"), (V{"A", "B"}));
    EXPECT_EQ(split_lines("a\r\nb\rc\nd\x0b" "e\x0c" "f\x1cg\u0085h\n"), (V{"a", "b", "c", "d", "e", "f", "g", "h"}));
    EXPECT_EQ(split_lines(""), V{});
    EXPECT_EQ(split_lines("x\n\n"), (V{"x", ""}));
}

TEST(Case, FullUnicodeMappings) {
    EXPECT_EQ(to_lower("\u0130"), "i\u0307");
    EXPECT_EQ(to_lower("\u0391\u03A3"), "\u03B1\u03C2");       // final sigma
    EXPECT_EQ(to_lower("\u03A3\u0391"), "\u03C3\u03B1");       // not final
    EXPECT_EQ(to_lower("\u0391\u03A3 X"), "\u03B1\u03C2 x");   // end of a word
    EXPECT_EQ(to_lower("\u1E9E"), "\u00DF");
    EXPECT_EQ(to_lower("\u212A"), "k");
    EXPECT_EQ(to_lower("GROUP"), "group");
    EXPECT_EQ(to_upper("\u017Ftep"), "STEP");
    EXPECT_EQ(to_upper("l\u0131near"), "LINEAR");
    EXPECT_EQ(to_upper("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(to_upper("\u1F80"), "\u1F08\u0399");
    // Lowercasing does no case folding, so ß stays distinct from ss.
    EXPECT_NE(to_lower("STRASSE"), to_lower("stra\u00DFe"));
}

TEST(Case, LettersAndDigitsInTheUnicodeSense) {
    // Superscripts, fractions and Roman numerals count as letters or digits; a combining mark,
    // underscore, point and space do not.
    for (char32_t c : {U'K', U'\u00F6', U'\u00B2', U'\u00BD', U'\u216B', U'7'}) EXPECT_TRUE(is_letter_or_digit(c));
    for (char32_t c : {U'.', U'\u0308', U'_', U' '}) EXPECT_FALSE(is_letter_or_digit(c));
}

TEST(Numbers, DecimalIntegerInText) {
    struct Case {
        std::string_view text;
        IntegerParse result;
        std::int64_t value;
    };
    // Surrounding Unicode whitespace, a plus sign and leading zeros are accepted; the exact int64
    // limits parse, one beyond is out_of_range, and only ASCII digits count.
    const Case cases[] = {
        {" 6000\n", IntegerParse::ok, 6000},
        {"+06", IntegerParse::ok, 6},
        {"-12", IntegerParse::ok, -12},
        {"\u3000 7 ", IntegerParse::ok, 7},
        {"9223372036854775807", IntegerParse::ok, INT64_MAX},
        {"-9223372036854775808", IntegerParse::ok, INT64_MIN},
        {"9223372036854775808", IntegerParse::out_of_range, 0},
        {"99999999999999999999999", IntegerParse::out_of_range, 0},
        {"", IntegerParse::invalid, 0},
        {"4.0", IntegerParse::invalid, 0},
        {"1e3", IntegerParse::invalid, 0},
        {"0x10", IntegerParse::invalid, 0},
        {"1_0", IntegerParse::invalid, 0},
        {"\u0661", IntegerParse::invalid, 0},  // ARABIC-INDIC DIGIT ONE
        {"+", IntegerParse::invalid, 0},
        {"--1", IntegerParse::invalid, 0},
    };
    for (const auto& c : cases) {
        std::int64_t value = 0;
        EXPECT_EQ(parse_decimal_integer(c.text, value), c.result) << c.text;
        if (c.result == IntegerParse::ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Numbers, DecimalNumberInText) {
    struct Case {
        std::string_view text;
        double value;
    };
    // A bare leading or trailing point is accepted; underflow gives zero, and a zero mantissa with
    // a huge exponent stays zero.
    const Case finite[] = {{"5", 5}, {".5", 0.5}, {"5.", 5}, {"1e3", 1000}, {"2.5E-2", 0.025}, {" -90 ", -90},
                           {"+0.01", 0.01}, {"1e-400", 0.0}, {"0e999999", 0.0}};
    for (const auto& c : finite) {
        const auto v = parse_decimal_number(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
    // Refused: hex floats, underscores, an exponent without digits, a lone point or e, inner
    // spaces and a doubled sign.
    for (std::string_view bad : {"", "0x1p3", "1_0", "1e", ".", "e5", "5 5", "1e+", "--1"})
        EXPECT_FALSE(parse_decimal_number(bad)) << bad;
    // Spelled-out nan and infinities and overflowing exponents parse as non-finite values rather
    // than failing.
    for (std::string_view non_finite : {"nan", "-inf", "Infinity", "1e400", "-1e400"}) {
        const auto v = parse_decimal_number(non_finite);
        ASSERT_TRUE(v) << non_finite;
        EXPECT_FALSE(std::isfinite(*v)) << non_finite;
    }
    // Underflow keeps the sign: -1e-400 gives negative zero.
    EXPECT_TRUE(std::signbit(*parse_decimal_number("-1e-400")));
}

}  // namespace
}  // namespace zelvo::text
