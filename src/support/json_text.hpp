// JSON reading and the exact text forms the bridge writes (wire, one-line ASCII, pretty).
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zelvo {

using Json = nlohmann::ordered_json;

namespace json_text {

// Shortest round-trip digits; positional for decimal exponents -4..15 with at least one fraction digit
// ("100.0", "-0.0", "0.0001"), else d[.ddd]e±XX ("1e-05", "1e+16").
std::string format_double(double value);

// Compact: "," and ":" separators, non-ASCII as itself. HTTP answers and DCC messages.
std::string to_wire(const Json& value);
// One line with ", " and ": ", every non-ASCII character and control as \uXXXX. Token file, Roblox requests.
std::string to_one_line_ascii(const Json& value);
// Two-space indent, non-ASCII as itself, no trailing newline. History and localization files.
std::string to_pretty(const Json& value);

// The value as Python's str() would print it (§ "as text"): strings unchanged, true -> "True",
// null -> "None", numbers in the forms above, containers in repr form.
std::string as_text(const Json& value);

// Python truth value: false, null, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

// A JSON syntax error; what() is the parser's description.
class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Bom { reject, accept };

// Parses one JSON value followed only by JSON white space. Refuses NaN/Infinity, unpaired surrogate
// escapes, invalid UTF-8 and numbers that overflow a double; a leading byte-order mark is dropped only
// with Bom::accept. Throws JsonParseError.
Json parse(std::string_view text, Bom bom = Bom::reject);

}  // namespace json_text
}  // namespace zelvo
