/*
 * Turns a GLB byte string into its parsed JSON document and a view of its BIN chunk, then decodes
 * single accessors from that view into flat rows of doubles. read_glb walks the chunk headers and
 * hands the JSON text to parse_gltf_json, which runs a bracket-depth pre-scan before the real
 * parser. read_accessor resolves and validates metadata through accessor_layout, then
 * bounds-checks the last element against both the buffer view and the BIN chunk before decode_rows
 * copies values out. Integers are held as 128-bit JsonInteger so offset sums and products can be
 * checked without overflowing.
 */
#include "formats/glb_document.hpp"

#include "core/errors.hpp"
#include "formats/little_endian.hpp"
#include "formats/read_failure.hpp"
#include "support/text.hpp"

#include <cmath>
#include <string>

namespace zelvo::formats {
namespace {

// Chunk type codes compared with the second word of each chunk header; chunks of any other type
// are skipped.
constexpr std::uint32_t CHUNK_JSON = 0x4E4F534A;
constexpr std::uint32_t CHUNK_BIN = 0x004E4942;
constexpr std::size_t GLB_HEADER_BYTES = 12;
constexpr std::size_t CHUNK_HEADER_BYTES = 8;
// The 12-byte file header plus one 8-byte chunk header, the least a file can hold before any chunk
// is read.
constexpr std::size_t MIN_GLB_BYTES = 20;

// Conversions refuse magnitudes at or above 2^120, so a sum of three converted values stays below
// 2^122, and products bounded by a 2^122 check stay far inside the 128-bit range.
constexpr JsonInteger JSON_INTEGER_LIMIT = JsonInteger{1} << 120;

enum class Component { int8, uint8, int16, uint16, uint32, float32 };

struct ComponentInfo {
    std::int64_t component_type;
    Component component;
    std::size_t bytes;
};

// glTF componentType codes with their decoded kind and byte size; a code not listed makes
// accessor_layout fail.
constexpr ComponentInfo COMPONENTS[] = {
    {5120, Component::int8, 1},   {5121, Component::uint8, 1},  {5122, Component::int16, 2},
    {5123, Component::uint16, 2}, {5125, Component::uint32, 4}, {5126, Component::float32, 4},
};

struct WidthInfo {
    std::string_view type;
    std::size_t width;
};

// Values per element for each accessor type; matrix types count every entry, so MAT3 reads 9
// values per element.
constexpr WidthInfo WIDTHS[] = {
    {"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4}, {"MAT2", 4}, {"MAT3", 9}, {"MAT4", 16},
};

// Counts open brackets outside string literals, skipping escaped characters inside them, so
// {"a":"[["} reaches depth 1 only; it throws as soon as depth passes MAX_JSON_DEPTH, before any
// value is built.
void check_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char ch : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (ch == '\\') {
                escaped = true;
            } else if (ch == '"') {
                in_string = false;
            }
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > MAX_JSON_DEPTH)
                throw json_text::JsonParseError("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
}

std::uint32_t u32_at(std::string_view content, std::size_t offset) {
    return load_le<std::uint32_t>(content.data() + offset);
}

// Trailing spaces and NUL bytes, used as chunk padding, are dropped so the JSON parser sees only
// the text.
std::string_view trim_chunk_padding(std::string_view data) {
    while (!data.empty() && (data.back() == ' ' || data.back() == '\0')) data.remove_suffix(1);
    return data;
}

// The accessor's metadata after the checks of the first step; every value is exact.
struct AccessorLayout {
    Component component;
    std::size_t component_bytes;
    std::size_t width;
    JsonInteger count;
    // Accessor start in the BIN chunk: the view's byteOffset plus the accessor's byteOffset, both
    // defaulting to 0.
    JsonInteger base;
    JsonInteger stride;
    // One past the view's last byte, view byteOffset plus byteLength; elements must end at or
    // before it.
    JsonInteger view_end;
};

// Resolves accessors[accessor_index] and its bufferView, requiring the bufferView reference to be
// a strict index while other numbers go through integer conversion. Signs and bounds of count,
// offsets and stride are not checked here; read_accessor does that.
AccessorLayout accessor_layout(const Json& document, JsonInteger accessor_index) {
    constexpr const char* INVALID = "GLB accessor metadata is invalid.";
    const auto accessors = document.find("accessors");
    if (accessors == document.end() || !accessors->is_array()) fail(INVALID);
    if (accessor_index < 0 || accessor_index >= static_cast<JsonInteger>(accessors->size())) fail(INVALID);
    const Json& accessor = (*accessors)[static_cast<std::size_t>(accessor_index)];
    if (!accessor.is_object() || !accessor.contains("bufferView")) fail(INVALID);

    const auto views = document.find("bufferViews");
    if (views == document.end() || !views->is_array()) fail(INVALID);
    const auto view_index = strict_index(accessor["bufferView"], views->size());
    if (!view_index) fail(INVALID);
    const Json& view = (*views)[*view_index];
    if (!view.is_object()) fail(INVALID);

    const auto buffer = integer_member(view, "buffer", 0);
    // Only buffer 0, the GLB's own BIN chunk, is accepted; a missing buffer member defaults to 0.
    if (!buffer || *buffer != 0) fail(INVALID);

    const auto component_type = integer_member(accessor, "componentType");
    const ComponentInfo* component = nullptr;
    for (const auto& info : COMPONENTS)
        if (component_type && *component_type == info.component_type) component = &info;
    if (!component) fail(INVALID);

    const auto type = accessor.find("type");
    const WidthInfo* width = nullptr;
    if (type != accessor.end() && type->is_string())
        for (const auto& info : WIDTHS)
            if (type->get_ref<const std::string&>() == info.type) width = &info;
    if (!width) fail(INVALID);

    const auto count = integer_member(accessor, "count");
    const auto view_offset = integer_member(view, "byteOffset", 0);
    const auto accessor_offset = integer_member(accessor, "byteOffset", 0);
    const auto element_size = static_cast<JsonInteger>(component->bytes * width->width);
    // Without byteStride, elements are tightly packed: a float32 VEC3 gets stride 12.
    const auto stride = integer_member(view, "byteStride", element_size);
    const auto view_length = integer_member(view, "byteLength");
    if (!count || !view_offset || !accessor_offset || !stride || !view_length) fail(INVALID);

    return {component->component, component->bytes,          width->width, *count,
            *view_offset + *accessor_offset, *stride, *view_offset + *view_length};
}

// Reads count elements starting stride bytes apart, each holding width consecutive components of
// sizeof(T) bytes. For float VEC3 with stride 16 and count 2, values come from offsets 0, 4, 8,
// 16, 20, 24 and six doubles are written to out, which must have room for count*width.
template <typename T>
void decode_rows(const char* first, std::size_t count, std::size_t stride, std::size_t width, double* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const char* element = first + i * stride;
        for (std::size_t c = 0; c < width; ++c) *out++ = static_cast<double>(load_le<T>(element + c * sizeof(T)));
    }
}

}  // namespace

Json parse_gltf_json(std::string_view text) {
    check_depth(text);
    return json_text::parse(text, json_text::Bom::accept);
}

std::optional<JsonInteger> to_json_integer(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
        // Truncation is toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN or infinity gives
        // nullopt.
        case Json::value_t::number_float: {
            const double truncated = std::trunc(value.get<double>());
            if (!std::isfinite(truncated) || std::fabs(truncated) >= static_cast<double>(JSON_INTEGER_LIMIT))
                return std::nullopt;
            return static_cast<JsonInteger>(truncated);
        }
        // Strings parse into a 64-bit value; any result other than ok gives nullopt.
        case Json::value_t::string: {
            std::int64_t parsed = 0;
            if (text::parse_decimal_integer(value.get_ref<const std::string&>(), parsed) != text::IntegerParse::ok)
                return std::nullopt;
            return parsed;
        }
        default: return std::nullopt;
    }
}

std::optional<JsonInteger> integer_member(const Json& object, const char* key, std::optional<JsonInteger> fallback) {
    const auto it = object.find(key);
    return it == object.end() ? fallback : to_json_integer(*it);
}

bool is_strict_integer(const Json& value) {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    // An integral double inside [-2^63, 2^64) is refused, since the parser would have stored it as
    // an integer had it been written without fraction or exponent; 3.0 returns false.
    return std::trunc(number) == number && (number >= 0x1p64 || number < -0x1p63);
}

// Only integer-typed JSON values qualify, so 1.0 or "1" never index; with size 3, 2 gives 2 while
// 3 and -1 give nullopt.
std::optional<std::size_t> strict_index(const Json& value, std::size_t size) {
    if (value.is_number_unsigned()) {
        const auto index = value.get<std::uint64_t>();
        if (index < size) return static_cast<std::size_t>(index);
    } else if (value.is_number_integer()) {
        const auto index = value.get<std::int64_t>();
        if (index >= 0 && static_cast<std::uint64_t>(index) < size) return static_cast<std::size_t>(index);
    }
    return std::nullopt;
}

// Unlike strict_index, accepts truncated floats and numeric strings: with size 3, 1.7 gives 1 and
// "2" gives 2.
std::optional<std::size_t> converted_index(const Json& value, std::size_t size) {
    const auto index = to_json_integer(value);
    if (!index || *index < 0 || *index >= static_cast<JsonInteger>(size)) return std::nullopt;
    return static_cast<std::size_t>(*index);
}

GlbDocument read_glb(std::string_view content) {
    if (content.size() < MIN_GLB_BYTES || !content.starts_with("glTF")) fail("Invalid GLB header.");
    // The header holds the magic at 0, the version at 4 and the declared total length at 8; bytes
    // past total are ignored, and a total larger than content is refused.
    const std::uint32_t version = u32_at(content, 4);
    const std::uint32_t total = u32_at(content, 8);
    if (version != 2 || total > content.size()) fail("Unsupported or truncated GLB file.");

    std::optional<Json> document;
    std::string_view binary;
    std::size_t offset = GLB_HEADER_BYTES;
    // Chunks are read back to back until fewer than 8 bytes of total remain; offset never exceeds
    // total, so total - offset cannot wrap.
    while (offset + CHUNK_HEADER_BYTES <= total) {
        const std::uint32_t length = u32_at(content, offset);
        const std::uint32_t type = u32_at(content, offset + 4);
        offset += CHUNK_HEADER_BYTES;
        if (length > total - offset) fail("Truncated GLB chunk.");
        const std::string_view data = content.substr(offset, length);
        offset += length;
        // A later JSON or BIN chunk replaces an earlier one of the same type.
        if (type == CHUNK_JSON) {
            try {
                document = parse_gltf_json(trim_chunk_padding(data));
            } catch (const json_text::JsonParseError& error) {
                // Parse errors are rethrown as BridgeError with the parser's message appended.
                throw BridgeError(std::string("GLB JSON chunk is not valid JSON: ") + error.what());
            }
        } else if (type == CHUNK_BIN) {
            binary = data;
        }
    }
    // Without a BIN chunk, binary stays empty, so only accessors with count 0 can be read from it
    // later.
    if (!document || !document->is_object()) fail("GLB JSON chunk is missing.");
    return {std::move(*document), binary};
}

AccessorRows read_accessor(const Json& document, std::string_view binary, JsonInteger accessor_index) {
    const AccessorLayout layout = accessor_layout(document, accessor_index);
    const auto element_size = static_cast<JsonInteger>(layout.component_bytes * layout.width);
    // Stride must be at least the element size, which also keeps it positive for the division
    // below.
    if (layout.count < 0 || layout.stride < element_size || layout.base < 0) fail("GLB accessor layout is invalid.");

    AccessorRows rows;
    rows.width = layout.width;
    // An empty accessor returns before any bounds check, keeping its width, even if its offsets
    // point past the data.
    if (layout.count == 0) return rows;

    // Element starts grow with the index, so the last element decides whether all of them fit. The
    // product is checked first: operands up to 2^121 could overflow it.
    const JsonInteger limit = std::min<JsonInteger>(static_cast<JsonInteger>(binary.size()), layout.view_end);
    const JsonInteger steps = layout.count - 1;
    const bool inside = steps <= (JSON_INTEGER_LIMIT << 2) / layout.stride &&
                        layout.base + steps * layout.stride + element_size <= limit;
    if (!inside) fail("GLB accessor is outside the binary chunk.");

    // After the bounds check, count, stride and base all lie below the BIN size, so these casts
    // and count*width cannot overflow.
    const auto count = static_cast<std::size_t>(layout.count);
    const auto stride = static_cast<std::size_t>(layout.stride);
    const char* first = binary.data() + static_cast<std::size_t>(layout.base);
    rows.values.resize(count * layout.width);
    double* out = rows.values.data();
    // Each component kind is read at its own byte width and widened to double.
    switch (layout.component) {
        case Component::int8: decode_rows<std::int8_t>(first, count, stride, layout.width, out); break;
        case Component::uint8: decode_rows<std::uint8_t>(first, count, stride, layout.width, out); break;
        case Component::int16: decode_rows<std::int16_t>(first, count, stride, layout.width, out); break;
        case Component::uint16: decode_rows<std::uint16_t>(first, count, stride, layout.width, out); break;
        case Component::uint32: decode_rows<std::uint32_t>(first, count, stride, layout.width, out); break;
        case Component::float32: decode_rows<float>(first, count, stride, layout.width, out); break;
    }
    return rows;
}

}  // namespace zelvo::formats
