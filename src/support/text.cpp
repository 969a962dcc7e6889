/*
 * Implements the text helpers on UTF-8 byte strings, with decode_one as the one decoder under
 * every code-point walk. for_each_code_point, leading, split_lines and truncate_code_points all
 * step by its length, so ill-formed bytes always advance at least one byte and read as U+FFFD.
 * Character classes come partly from fixed code-point ranges and partly from utf8proc's general
 * categories. Case mapping layers local rules over utf8proc's one-to-one mappings: final sigma and
 * U+0130 for lower case, an expansion table and the iota-subscript range for upper case. The
 * number readers check the grammar by hand before handing the digits to std::from_chars.
 */
#include "support/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zelvo::text {
namespace {

// Result of decoding one sequence; length is always at least 1, so callers that advance by it
// cannot stall.
struct Decoded {
    char32_t code_point;  // REPLACEMENT_CHARACTER when !valid
    std::size_t length;   // bytes consumed: the whole sequence, or the maximal ill-formed subpart
    bool valid;
};

// Decodes one sequence at the front of `s` (non-empty). An ill-formed sequence consumes its maximal
// subpart: the longest prefix that could still have begun a well-formed sequence, at least one byte.
Decoded decode_one(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    // The second-byte limits narrow for four lead bytes: E0 needs A0 or more (no overlong
    // three-byte forms), ED at most 9F (no surrogates), F0 at least 90 (no overlong four-byte
    // forms), F4 at most 8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes 80–BF, the overlong leads C0 and C1, and F5–FF cannot start a
        // sequence, so each is one ill-formed byte.
        return {REPLACEMENT_CHARACTER, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // Input ends mid-sequence: the i bytes seen so far form the ill-formed subpart, e.g. a
        // trailing E2 82 consumes 2.
        if (i >= s.size()) return {REPLACEMENT_CHARACTER, i, false};
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        // The bad byte is not consumed, so it is decoded afresh as the next sequence; for E0 80
        // the E0 alone is replaced (length 1) and 80 then becomes a second U+FFFD.
        if (b < min || b > max) return {REPLACEMENT_CHARACTER, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

// Calls fn(code_point, byte_offset, byte_length) for each code point of `s`, lossy.
template <typename Fn>
void for_each_code_point(std::string_view s, Fn&& fn) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const Decoded d = decode_one(s.substr(pos));
        // The offset passed to fn is a byte index into the original s, which rstrip and
        // split_whitespace use to slice the input.
        fn(d.code_point, pos, d.length);
        pos += d.length;
    }
}

utf8proc_propval_t category_of(char32_t c) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// Cased means category Lu, Ll or Lt, or any other character whose lower or upper mapping differs
// from itself.
bool is_cased(char32_t c) {
    switch (category_of(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
            return true;
        default:
            return utf8proc_tolower(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c) ||
                   utf8proc_toupper(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c);
    }
}

bool is_case_ignorable(char32_t c) {
    switch (category_of(c)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            break;
    }
    switch (c) {  // Word_Break MidLetter, MidNumLet and Single_Quote
        case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x05F4: case 0x2018:
        case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07:
        case 0xFF0E: case 0xFF1A:
            return true;
        default:
            return false;
    }
}

// Final_Sigma: a capital sigma preceded by a cased letter and not followed by one (case-ignorable
// characters skipped on both sides) lower-cases to the final form.
bool is_final_sigma(const std::u32string& cps, std::size_t i) {
    // Scans back from the sigma past case-ignorable characters; the first other character must be
    // cased, and reaching the start means no cased letter precedes.
    std::size_t j = i;
    bool before = false;
    while (j > 0) {
        --j;
        if (is_case_ignorable(cps[j])) continue;
        before = is_cased(cps[j]);
        break;
    }
    if (!before) return false;
    // Going forward, the first character that is not case-ignorable decides, and reaching the end
    // counts as not followed: "ΑΣ" gives U+03C2, while a lone "Σ" has nothing before it and gives
    // U+03C3.
    for (std::size_t k = i + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        return !is_cased(cps[k]);
    }
    return true;
}

// Unused slots of to are zero-initialized, and to_upper skips zeros when appending.
struct UpperExpansion {
    char32_t from;
    char32_t to[3];
};

// Unconditional multi-character upper-case mappings (Unicode SpecialCasing.txt).
constexpr UpperExpansion UPPER_EXPANSIONS[] = {
    {0x00DF, {0x0053, 0x0053}}, {0x0149, {0x02BC, 0x004E}}, {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}}, {0x1E97, {0x0054, 0x0308}}, {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}}, {0x1E9A, {0x0041, 0x02BE}}, {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1FB2, {0x1FBA, 0x0399}}, {0x1FB3, {0x0391, 0x0399}}, {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}}, {0x1FC3, {0x0397, 0x0399}}, {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}}, {0x1FE6, {0x03A5, 0x0342}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}}, {0x1FF3, {0x03A9, 0x0399}}, {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}}, {0xFB01, {0x0046, 0x0049}}, {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}}, {0xFB13, {0x0544, 0x0546}}, {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}}, {0xFB16, {0x054E, 0x0546}}, {0xFB17, {0x0544, 0x053D}},
};

// Greek letters with a subscript iota (U+1F80-1FAF) upper-case to the capital followed by U+0399.
bool append_greek_iota_upper(std::string& out, char32_t c) {
    if (c < 0x1F80 || c > 0x1FAF) return false;
    const char32_t row = (c - 0x1F80) / 16;  // 0: alpha, 1: eta, 2: omega
    static constexpr char32_t CAPITAL_BASE[] = {0x1F08, 0x1F28, 0x1F68};
    // Only the low three bits are kept: U+1F80 gives 0x1F08 + 0 = U+1F08 then U+0399, and U+1F88
    // in the same row gives the same pair.
    append_utf8(out, CAPITAL_BASE[row] + (c & 0x7));
    append_utf8(out, 0x0399);
    return true;
}

// Returns the byte length of the longest prefix whose code points all satisfy pred; an ill-formed
// byte reads as U+FFFD and so stops a predicate such as is_space.
template <typename Pred>
std::size_t leading(std::string_view s, Pred pred) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const Decoded d = decode_one(s.substr(pos));
        if (!pred(d.code_point)) break;
        pos += d.length;
    }
    return pos;
}

}  // namespace

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Tab, 0x1F and the plain space are white space for is_space but not line breaks here.
bool is_line_break(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_letter_or_digit(char32_t c) {
    switch (category_of(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Picks the 1–4 byte form from the value: U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded d = decode_one(bytes.substr(pos));
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    // Valid input is copied unchanged, so the re-encoding loop runs only when something must be
    // replaced.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // The output can outgrow the input because one ill-formed byte becomes the three bytes of
    // U+FFFD.
    out.reserve(bytes.size() + 8);
    for_each_code_point(bytes, [&](char32_t c, std::size_t, std::size_t) { append_utf8(out, c); });
    return out;
}

std::u32string to_code_points(std::string_view utf8) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count bounds the result.
    out.reserve(utf8.size());
    for_each_code_point(utf8, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
    return out;
}

std::string from_code_points(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

// Each ill-formed subpart counts as one code point.
std::size_t code_point_length(std::string_view utf8) {
    std::size_t n = 0;
    for_each_code_point(utf8, [&](char32_t, std::size_t, std::size_t) { ++n; });
    return n;
}

std::string truncate_code_points(std::string_view utf8, std::size_t max_code_points) {
    std::size_t pos = 0;
    // Advances by whole decoded sequences, so a well-formed character is never cut; the kept bytes
    // are copied raw, ill-formed ones included, and max_code_points 0 gives an empty string.
    for (std::size_t n = 0; n < max_code_points && pos < utf8.size(); ++n) pos += decode_one(utf8.substr(pos)).length;
    return std::string(utf8.substr(0, pos));
}

std::string_view lstrip(std::string_view utf8) {
    return utf8.substr(leading(utf8, is_space));
}

std::string_view rstrip(std::string_view utf8) {
    std::size_t keep = 0;  // end of the last non-space code point
    // An all-space input leaves keep at 0 and returns an empty view.
    for_each_code_point(utf8, [&](char32_t c, std::size_t pos, std::size_t len) {
        if (!is_space(c)) keep = pos + len;
    });
    return utf8.substr(0, keep);
}

std::string_view strip(std::string_view utf8) {
    return rstrip(lstrip(utf8));
}

std::vector<std::string_view> split_whitespace(std::string_view utf8) {
    std::vector<std::string_view> parts;
    // npos means not inside a word; "  a bc " yields views "a" and "bc", and empty or all-space
    // input yields no parts.
    std::size_t start = std::string_view::npos;
    for_each_code_point(utf8, [&](char32_t c, std::size_t pos, std::size_t) {
        if (is_space(c)) {
            if (start != std::string_view::npos) parts.push_back(utf8.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
    });
    // A word running to the end has no white space after it to close it.
    if (start != std::string_view::npos) parts.push_back(utf8.substr(start));
    return parts;
}

std::vector<std::string_view> split_lines(std::string_view utf8) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, pos = 0;
    while (pos < utf8.size()) {
        const Decoded d = decode_one(utf8.substr(pos));
        if (!is_line_break(d.code_point)) {
            pos += d.length;
            continue;
        }
        lines.push_back(utf8.substr(start, pos - start));
        pos += d.length;
        // "\r\n" is one break, so the \n is skipped instead of producing an empty line.
        if (d.code_point == '\r' && pos < utf8.size() && utf8[pos] == '\n') ++pos;
        start = pos;
    }
    // A trailing break opens no last empty line: "a\n" gives ["a"], "a\n\nb" gives ["a", "", "b"],
    // and empty input gives none.
    if (start < utf8.size()) lines.push_back(utf8.substr(start));
    return lines;
}

std::string to_lower(std::string_view utf8) {
    // Works on a code-point array because final sigma needs the characters both before and after
    // each Σ; ill-formed bytes become U+FFFD here.
    const std::u32string cps = to_code_points(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE -> i + COMBINING DOT ABOVE
            append_utf8(out, 'i');
            append_utf8(out, 0x0307);
        } else if (c == 0x03A3) {
            append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

std::string case_fold(std::string_view utf8) {
    utf8proc_uint8_t* folded = nullptr;
    // utf8proc_map expects well-formed UTF-8, so ill-formed bytes are first replaced by U+FFFD.
    const std::string valid = decode_utf8_lossy(utf8);
    const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                                 static_cast<utf8proc_ssize_t>(valid.size()), &folded, UTF8PROC_CASEFOLD);
    // A negative length is a utf8proc error code; the replaced text is then returned unfolded.
    if (length < 0) return valid;
    std::string out(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
    // utf8proc_map allocates its result with malloc, so it is released with free after the copy.
    std::free(folded);
    return out;
}

std::string to_upper(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for_each_code_point(utf8, [&](char32_t c, std::size_t, std::size_t) {
        // Linear search of the expansion table for each code point; failing that, the
        // iota-subscript range, and last utf8proc's one-to-one upper mapping.
        const auto special = std::find_if(std::begin(UPPER_EXPANSIONS), std::end(UPPER_EXPANSIONS),
                                          [c](const UpperExpansion& s) { return s.from == c; });
        if (special != std::end(UPPER_EXPANSIONS)) {
            for (char32_t t : special->to)
                if (t != 0) append_utf8(out, t);
        } else if (!append_greek_iota_upper(out, c)) {
            append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
        }
    });
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Only A–Z change; every byte of a multi-byte UTF-8 sequence is 0x80 or above and stays as it
    // is.
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Comparing sizes first skips building two lowered copies when the lengths differ.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool is_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

IntegerParse parse_decimal_integer(std::string_view s, std::int64_t& value) {
    s = strip(s);
    bool negative = false;
    // Only one sign is taken: "+-5" leaves "-5", which is not all digits and reads as invalid.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!is_ascii_digits(s)) return IntegerParse::invalid;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t acc = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (char ch : s) {
        const int digit = ch - '0';
        // Rejects a digit before acc * 10 - digit could pass INT64_MIN; division rounding toward
        // zero makes the bound exact. With acc = -922337203685477580, digit 8 lands exactly on
        // INT64_MIN, while digit 9 meets (min + 9) / 10 = -922337203685477579 and fails.
        if (acc < (min + digit) / 10) return IntegerParse::out_of_range;
        acc = acc * 10 - digit;
    }
    if (!negative) {
        // Positive 9223372036854775808 accumulates to min, whose negation does not fit.
        if (acc == min) return IntegerParse::out_of_range;
        acc = -acc;
    }
    // value is written only on success.
    value = acc;
    return IntegerParse::ok;
}

std::optional<double> parse_decimal_number(std::string_view s) {
    s = strip(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // The sign is stripped before from_chars and applied afterwards, so "+5" and "-5" both reach
    // from_chars as "5"; NaN ignores it.
    const double sign = negative ? -1.0 : 1.0;
    const std::string lower = ascii_lower(s);
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (lower == "inf" || lower == "infinity") return sign * std::numeric_limits<double>::infinity();

    // digits [. digits] [e [sign] digits], with at least one digit in the mantissa.
    std::size_t pos = 0, mantissa_digits = 0, integer_digits = 0;
    bool seen_nonzero = false;
    long leading_zero_fraction = 0;  // zeros after the point before the first non-zero digit
    // integer_digits counts from the first non-zero digit, so "007.5" has 1 and "0.5" has 0.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        seen_nonzero |= s[pos] != '0';
        if (seen_nonzero) ++integer_digits;
        ++pos, ++mantissa_digits;
    }
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Counts fraction zeros only while no non-zero digit has appeared anywhere in the
            // mantissa; "0.003" gives 2.
            if (!seen_nonzero && s[pos] == '0') ++leading_zero_fraction;
            seen_nonzero |= s[pos] != '0';
            ++pos, ++mantissa_digits;
        }
    }
    // Rejects "", "." and "e5".
    if (mantissa_digits == 0) return std::nullopt;
    long exponent = 0;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        bool exp_negative = false;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) exp_negative = s[pos++] == '-';
        const std::size_t exp_start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits stop being added once the exponent reaches 100000, keeping long from
            // overflowing; only the sign of the magnitude below depends on it.
            if (exponent < 100000) exponent = exponent * 10 + (s[pos] - '0');
            ++pos;
        }
        // An e without digits, as in "1e" or "1e+", is not a number.
        if (pos == exp_start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    // Any character left over, such as a second point, rejects the text.
    if (pos != s.size()) return std::nullopt;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // A mantissa of only zeros is zero whatever its exponent.
        if (!seen_nonzero) return sign * 0.0;
        // The decimal magnitude decides between overflow and underflow.
        const long magnitude = integer_digits > 0 ? static_cast<long>(integer_digits) + exponent
                                                  : exponent - leading_zero_fraction;
        return magnitude > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
    }
    // from_chars must also consume the whole text.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return sign * value;
}

}  // namespace zelvo::text
