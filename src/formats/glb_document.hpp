// Reads GLB containers into their JSON document and BIN payload, accessor data out of the payload, and
// the JSON integer rules that every glTF reader shares.
#pragma once

#include "support/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelvo::formats {

// Deeper JSON nesting is refused before parsing: no glTF needs more than a handful of levels, and the
// readers that walk a document recurse.
inline constexpr int MAX_JSON_DEPTH = 512;

// The JSON value of a glTF document, with a leading byte-order mark dropped. Throws
// json_text::JsonParseError for invalid UTF-8, invalid JSON and nesting deeper than MAX_JSON_DEPTH.
Json parse_gltf_json(std::string_view text);

// An exact integer read from JSON. Every value an integer conversion accepts fits, and so does any sum
// of three of them.
using JsonInteger = __int128;

// Integer conversion: a JSON number with its fraction dropped toward zero, or a string holding a decimal
// integer (surrounding white space allowed, 64-bit range). Anything else, a number beyond ±2^120 (which
// addresses nothing that fits in memory) included, gives nullopt.
std::optional<JsonInteger> to_json_integer(const Json& value);

// A member read by integer conversion: `fallback` when absent, nullopt when present but unconvertible
// (null included) or absent without a fallback.
std::optional<JsonInteger> integer_member(const Json& object, const char* key,
                                          std::optional<JsonInteger> fallback = std::nullopt);

// Whether a value is a strict integer (a JSON number written without fraction or exponent). The parser
// keeps integers beyond 64 bits as doubles, so an integral double outside the 64-bit range counts as
// one too; like them, it addresses no element of any array.
bool is_strict_integer(const Json& value);

// A strict integer (a JSON number written without fraction or exponent) that addresses an element of
// an array of `size` elements; nullopt otherwise, negative values included.
std::optional<std::size_t> strict_index(const Json& value, std::size_t size);

// A converted integer (to_json_integer) that addresses an element of an array of `size` elements.
std::optional<std::size_t> converted_index(const Json& value, std::size_t size);

struct GlbDocument {
    Json document;           // always a JSON object
    std::string_view binary;  // the BIN chunk's data, a view into the content given to read_glb
};

// Reads a whole GLB file. The returned payload views `content`, which must outlive it.
GlbDocument read_glb(std::string_view content);

// One accessor's elements as rows of doubles, stored flat: row i holds values[i*width, (i+1)*width).
struct AccessorRows {
    std::size_t width = 1;
    std::vector<double> values;

    std::size_t size() const noexcept { return values.size() / width; }
    std::span<const double> operator[](std::size_t row) const noexcept {
        return {values.data() + row * width, width};
    }
};

// Reads every element of accessors[accessor_index] from the BIN payload.
AccessorRows read_accessor(const Json& document, std::string_view binary, JsonInteger accessor_index);

}  // namespace zelvo::formats
