// Text rules stated in Python terms: Unicode white space and line breaks, UTF-8 decoding with U+FFFD,
// code-point lengths and cuts, full Unicode case mapping, and the pinned number-in-text readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::text {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// --- code points ---------------------------------------------------------------------------------
bool is_space(char32_t c);                 // Python str.isspace()
bool is_line_break(char32_t c);            // Python str.splitlines() boundaries
bool is_letter_or_digit(char32_t c);       // general category L* or N*
void append_utf8(std::string& out, char32_t c);

// --- UTF-8 ---------------------------------------------------------------------------------------
bool is_valid_utf8(std::string_view bytes);               // strict: no overlongs, surrogates, > U+10FFFF
std::string decode_utf8_lossy(std::string_view bytes);    // one U+FFFD per maximal ill-formed subpart
std::u32string to_code_points(std::string_view utf8);     // lossy for invalid input
std::string from_code_points(std::u32string_view cps);
std::size_t code_point_length(std::string_view utf8);     // counts code points of valid UTF-8
std::string truncate_code_points(std::string_view utf8, std::size_t max_code_points);

// --- white space and lines (Unicode-aware, on valid UTF-8) ----------------------------------------
std::string_view strip(std::string_view utf8);
std::string_view lstrip(std::string_view utf8);
std::string_view rstrip(std::string_view utf8);
std::vector<std::string_view> split_whitespace(std::string_view utf8);  // Python str.split()
std::vector<std::string_view> split_lines(std::string_view utf8);       // Python str.splitlines()

// --- case ----------------------------------------------------------------------------------------
std::string to_lower(std::string_view utf8);  // full mapping: U+0130 -> "i\u0307", final sigma
std::string to_upper(std::string_view utf8);  // full mapping: "ß" -> "SS"
std::string case_fold(std::string_view utf8);  // full Unicode case folding: "ß" -> "ss", for comparisons
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool is_ascii_digits(std::string_view s);     // non-empty, only '0'-'9' to the very end

// --- numbers in text -----------------------------------------------------------------------------
enum class IntegerParse { ok, invalid, out_of_range };

// Surrounding white space, one optional sign, ASCII digits (leading zeros fine), nothing else.
// A well-formed value that does not fit 64 bits reports out_of_range (never wraps).
IntegerParse parse_decimal_integer(std::string_view s, std::int64_t& value);

// Surrounding white space, one optional sign, then 5 / .5 / 5. / 1e3 / 2.5E-2. The words nan, inf and
// infinity (any case, with sign) read as NaN / infinity and an overflowing exponent as infinity, so the
// caller decides what a non-finite value means; nullopt when the text is not a decimal number at all.
std::optional<double> parse_decimal_number(std::string_view s);

}  // namespace zelvo::text
