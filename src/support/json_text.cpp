/*
 * Turns nlohmann JSON values into text in three layouts (compact wire form, one line with spaces
 * and ASCII-only strings, and two-space indented), renders them as Python-style literals, tests
 * their truthiness, formats doubles, and parses text with control over a leading byte-order mark.
 * All three layouts go through one recursive append_value, and a Layout value picks the
 * separators, the indent and the string escaping. Strings are walked as code points rather than
 * bytes, so escaping and surrogate pairs work per character. Parsing runs its own byte-order-mark
 * checks first, then hands the text to nlohmann and rethrows its errors as JsonParseError.
 */
#include "support/json_text.hpp"

#include "support/text.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace zelvo::json_text {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(unit >> shift) & 0xF]);
}

enum class Escaping { utf8, ascii };

void append_json_string(std::string& out, std::string_view s, Escaping escaping) {
    out.push_back('"');
    for (char32_t c : text::to_code_points(s)) {
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20) {
            append_u_escape(out, c);
        } else if (escaping == Escaping::ascii && c >= 0x7F) {
            // A code point beyond the Basic Multilingual Plane becomes a UTF-16 surrogate pair.
            // For U+1F600, v = 0xF600, the high half is 0xD800 + 0x3D = 0xD83D and the low half is
            // 0xDC00 + 0x200 = 0xDE00.
            if (c >= 0x10000) {
                const char32_t v = c - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, c);
            }
        } else {
            text::append_utf8(out, c);
        }
    }
    out.push_back('"');
}

// Floats go through format_double. Unsigned is tested before signed, so values above INT64_MAX
// still print exactly.
void append_number(std::string& out, const Json& value) {
    if (value.is_number_float()) {
        out += format_double(value.get<double>());
    } else if (value.is_number_unsigned()) {
        out += std::to_string(value.get<std::uint64_t>());
    } else {
        out += std::to_string(value.get<std::int64_t>());
    }
}

struct Layout {
    Escaping escaping;
    const char* item_separator;  // between members/elements on one line
    const char* key_separator;
    int indent;                  // > 0: one member per line with this many spaces per level
};

void append_value(std::string& out, const Json& value, const Layout& layout, int depth) {
    const auto newline = [&](int level) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(layout.indent * level), ' ');
    };
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>(), layout.escaping); return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: append_number(out, value); return;
        case Json::value_t::array:
        case Json::value_t::object: {
            const bool is_object = value.is_object();
            out.push_back(is_object ? '{' : '[');
            // An empty object or array prints as {} or [] with no newline inside, even in the
            // indented layout.
            if (value.empty()) {
                out.push_back(is_object ? '}' : ']');
                return;
            }
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // In the indented layout the separator is a bare comma, because the newline and
                // indent that follow supply the spacing.
                if (!first) out += layout.indent > 0 ? "," : layout.item_separator;
                first = false;
                if (layout.indent > 0) newline(depth + 1);
                if (is_object) {
                    append_json_string(out, it.key(), layout.escaping);
                    out += layout.key_separator;
                }
                append_value(out, *it, layout, depth + 1);
            }
            // The closing bracket goes on its own line at the parent's depth, one level less than
            // the members.
            if (layout.indent > 0) newline(depth);
            out.push_back(is_object ? '}' : ']');
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    // Binary and discarded values have no JSON text form, so they fall out of the switch and reach
    // this throw.
    throw std::invalid_argument("JSON value cannot be written as text");
}

std::string write(const Json& value, const Layout& layout) {
    std::string out;
    append_value(out, value, layout, 0);
    return out;
}

// Python's repr() of a string: single quotes unless the text holds ' and no ".
void append_repr(std::string& out, std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const char quote = has_single && s.find('"') == std::string_view::npos ? '"' : '\'';
    out.push_back(quote);
    for (char32_t c : text::to_code_points(s)) {
        // Only the backslash and the chosen quote are escaped, and the other quote stays bare:
        // it's is written as "it's".
        if (c == '\\' || c == static_cast<char32_t>(quote)) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            out += "\\x";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        } else {
            text::append_utf8(out, c);
        }
    }
    out.push_back(quote);
}

// Only a top-level string is written raw, as Python's str() would write it. Strings inside
// containers, and every key, go through append_repr. Numbers use the same formatting as the JSON
// writers.
void append_python(std::string& out, const Json& value, bool nested) {
    switch (value.type()) {
        case Json::value_t::null: out += "None"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
        case Json::value_t::string:
            if (nested) {
                append_repr(out, value.get_ref<const std::string&>());
            } else {
                out += value.get_ref<const std::string&>();
            }
            return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                append_python(out, element, true);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                append_repr(out, it.key());
                out += ": ";
                append_python(out, *it, true);
            }
            out.push_back('}');
            return;
        }
        default: append_number(out, value); return;
    }
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Takes the shortest round-trip digits from to_chars in scientific form, then places the decimal
// point by hand. Exponents from -4 to 15 give positional text and the rest keep the scientific
// form. Worked cases: 0.00012 ("1.2e-04") gives "0.00012", 1234.5 gives "1234.5", 100.0 ("1e+02")
// gives "100.0", and 1e16 stays "1e+16". NaN and the infinities throw.
std::string format_double(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("non-finite number cannot be written as JSON");
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    // sci is "[-]d[.ddd]e±XX"
    const std::size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (char ch : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (ch != '.') digits.push_back(ch);
    int exponent = 0;
    // The '+' is skipped by hand, because from_chars accepts a leading '-' but not a '+'.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    if (exponent < -4 || exponent >= 16) return std::string(sci);
    std::string out = negative ? "-" : "";
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out.push_back('.');
            out += digits.substr(int_len);
        }
    }
    return out;
}

// Compact form with no spaces, and non-ASCII kept as UTF-8.
std::string to_wire(const Json& value) {
    return write(value, {Escaping::utf8, ",", ":", 0});
}

// A single line with a space after each comma and colon, and every character from 0x7F up escaped.
std::string to_one_line_ascii(const Json& value) {
    return write(value, {Escaping::ascii, ", ", ": ", 0});
}

// One member per line, indented two spaces per level.
std::string to_pretty(const Json& value) {
    return write(value, {Escaping::utf8, ",", ": ", 2});
}

std::string as_text(const Json& value) {
    std::string out;
    append_python(out, value, false);
    return out;
}

// Null, zero numbers, empty strings, empty containers and discarded values are false. Every other
// value is true.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary: return !value.empty();
        case Json::value_t::discarded: return false;
    }
    return false;
}

// A byte-order mark at the very start is either refused or stripped, as bom decides. A second
// mark, or one after leading white space, always throws.
Json parse(std::string_view input, Bom bom) {
    if (input.size() >= 3 && input.substr(0, 3) == "\xEF\xBB\xBF") {
        if (bom == Bom::reject) throw JsonParseError("Unexpected UTF-8 byte-order mark");
        input.remove_prefix(3);
    }
    // nlohmann skips a byte-order mark by itself; the check above decides first, and a second one after
    // the first (or one after leading white space) is an error in every reader.
    std::size_t first = 0;
    while (first < input.size() && is_json_space(input[first])) ++first;
    if (input.substr(first).starts_with("\xEF\xBB\xBF")) throw JsonParseError("Unexpected UTF-8 byte-order mark");

    try {
        // nlohmann refuses NaN/Infinity literals, lone surrogate escapes, invalid UTF-8 and (as an
        // out_of_range error) numbers that overflow a double.
        return Json::parse(input.begin(), input.end());
    } catch (const Json::exception& e) {
        // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest describes the error.
        const std::string_view what = e.what();
        const std::size_t tag_end = what.find("] ");
        // When the message has no "] ", it is passed on whole.
        throw JsonParseError(std::string(tag_end == std::string_view::npos ? what : what.substr(tag_end + 2)));
    }
}

}  // namespace zelvo::json_text
