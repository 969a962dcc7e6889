/*
 * Counts the triangles of each mesh in FBX (binary or ASCII), GLB, glTF and OBJ models, and
 * refuses a model in which any mesh is over the per-mesh limit. Each format has its own counter
 * that yields named counts, and unnamed meshes are called Mesh_ plus a 1-based position. glTF
 * counts saturate at TRIANGLE_COUNT_CEILING, which the limit message then reports as "at least".
 * ASCII FBX is scanned in linear passes for mesh heads, their block ends and index arrays, which
 * are then matched by position. Validation ignores models that cannot be counted and refuses only
 * on a successful count.
 */
#include "formats/mesh_validation.hpp"

#include "core/errors.hpp"
#include "formats/fbx_document.hpp"
#include "formats/glb_document.hpp"
#include "formats/read_failure.hpp"
#include "support/numbers.hpp"
#include "support/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

namespace zelvo::formats {
namespace {

std::string numbered_mesh(std::size_t position) {
    return "Mesh_" + std::to_string(position);
}

// Triangles of polygons given as a vertex list in which the last vertex of each polygon is marked; a
// polygon left open at the end counts like a closed one.
class PolygonTriangles {
public:
    // Fan triangulation: a polygon of n vertices gives n - 2 triangles, and one of fewer than 3
    // gives none. For example, indices 0,1,-3 then 2,3,4,-6 give 1 + 2 = 3.
    void add_vertex(bool closes_polygon) {
        ++vertices_;
        if (closes_polygon) close();
    }

    std::int64_t finish() {
        // Counts a trailing polygon that no marked vertex closed.
        close();
        return triangles_;
    }

private:
    void close() {
        if (vertices_ >= 3) triangles_ += vertices_ - 2;
        vertices_ = 0;
    }

    std::int64_t vertices_ = 0;
    std::int64_t triangles_ = 0;
};

// --- glTF ----------------------------------------------------------------------------------------

TriangleCount saturating_add(TriangleCount a, TriangleCount b) {
    // Clamps instead of overflowing, so the sum never passes the ceiling; both operands are counts
    // of zero or more.
    return a > TRIANGLE_COUNT_CEILING - b ? TRIANGLE_COUNT_CEILING : a + b;
}

// A decimal integer in text, as the integer conversion reads one, held at the ceiling beyond it.
std::optional<TriangleCount> text_count(std::string_view s) {
    // After white space is stripped, only an optional sign and ASCII digits are accepted.
    s = text::strip(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!text::is_ascii_digits(s)) return std::nullopt;
    TriangleCount value = 0;
    for (const char ch : s) {
        const int digit = ch - '0';
        // Once the next step would pass the ceiling, the value is pinned there, and it stays
        // pinned for every later digit.
        value = value > (TRIANGLE_COUNT_CEILING - digit) / 10 ? TRIANGLE_COUNT_CEILING : value * 10 + digit;
    }
    // A negative result is later refused as an invalid count.
    return negative ? -value : value;
}

// An accessor's count by the integer conversion, without its 64-bit and 2^120 ceilings: a file that
// claims more elements than those must still be counted, and refused.
std::optional<TriangleCount> accessor_count(const Json& value) {
    if (value.is_string()) return text_count(value.get_ref<const std::string&>());
    if (value.is_number_float()) {
        // Fractions are truncated toward zero, so 7.9 reads as 7.
        const double truncated = std::trunc(value.get<double>());
        if (!std::isfinite(truncated)) return std::nullopt;
        // Magnitudes from 2^127 up are pinned to the ceiling with their sign kept.
        if (std::fabs(truncated) >= 0x1p127) return truncated < 0 ? -TRIANGLE_COUNT_CEILING : TRIANGLE_COUNT_CEILING;
        return static_cast<TriangleCount>(truncated);
    }
    return to_json_integer(value);
}

TriangleCount primitive_triangles(const Json& primitive, const Json& accessors) {
    if (!primitive.is_object()) fail("glTF primitive metadata is invalid.");
    const Json* accessor_ref = nullptr;
    // An indices accessor is preferred, and a null one counts as absent. Otherwise the POSITION
    // accessor's vertex count is used.
    if (const auto indices = primitive.find("indices"); indices != primitive.end() && !indices->is_null()) {
        accessor_ref = &*indices;
    } else if (const auto attributes = primitive.find("attributes");
               attributes != primitive.end() && attributes->is_object()) {
        if (const auto position = attributes->find("POSITION"); position != attributes->end()) accessor_ref = &*position;
    }
    const auto index = accessor_ref ? converted_index(*accessor_ref, accessors.size()) : std::nullopt;
    if (!index) fail("glTF primitive accessor metadata is invalid.");
    const Json& accessor = accessors[*index];
    if (!accessor.is_object()) fail("glTF accessor count is invalid.");
    const auto count_member = accessor.find("count");
    const auto count = count_member == accessor.end() ? std::nullopt : accessor_count(*count_member);
    if (!count) fail("glTF primitive accessor metadata is invalid.");
    if (*count < 0) fail("glTF accessor count is invalid.");

    // With no mode member, the glTF default of 4 (triangle list) applies.
    JsonInteger mode = 4;
    if (const auto mode_member = primitive.find("mode"); mode_member != primitive.end()) {
        const auto converted = to_json_integer(*mode_member);
        if (!converted) fail("glTF primitive mode is invalid.");
        mode = *converted;
    }
    // Points and lines (glTF modes 0 to 3) contribute no triangles.
    if (mode != 4 && mode != 5 && mode != 6) return 0;
    // A count held at the ceiling stands for more than can be counted, and so do its triangles.
    if (*count == TRIANGLE_COUNT_CEILING) return TRIANGLE_COUNT_CEILING;
    // Each triangle of a list uses 3 elements, and leftovers are dropped: 10 elements give 3.
    if (mode == 4) return *count / 3;
    // Strips and fans add one triangle per element after the first two: 5 elements give 3.
    return *count < 2 ? 0 : *count - 2;
}

// Returns the member whatever its type, so callers check the type; only a missing member falls
// back.
const Json& array_member(const Json& document, const char* key, const Json& fallback) {
    const auto it = document.find(key);
    return it == document.end() ? fallback : *it;
}

std::vector<MeshTriangleCount> gltf_counts(const Json& document) {
    // Static so the fallback reference outlives this call.
    static const Json EMPTY_ARRAY = Json::array();
    const Json& meshes = array_member(document, "meshes", EMPTY_ARRAY);
    const Json& accessors = array_member(document, "accessors", EMPTY_ARRAY);
    // Missing members count as empty, but present ones of another type are errors.
    if (!meshes.is_array() || !accessors.is_array()) fail("glTF mesh or accessor metadata is invalid.");

    std::vector<MeshTriangleCount> counts;
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        const Json& mesh = meshes[m];
        if (!mesh.is_object()) fail("glTF mesh metadata is invalid.");
        const Json& primitives = array_member(mesh, "primitives", EMPTY_ARRAY);
        if (!primitives.is_array()) fail("glTF mesh primitives must be an array.");
        TriangleCount triangles = 0;
        for (const Json& primitive : primitives) triangles = saturating_add(triangles, primitive_triangles(primitive, accessors));
        const auto name = mesh.find("name");
        // Each mesh keeps its own entry, even with zero triangles, named by its truthy name or by
        // its 1-based position.
        counts.push_back({name != mesh.end() && json_text::truthy(*name) ? json_text::as_text(*name) : numbered_mesh(m + 1),
                          triangles});
    }
    return counts;
}

std::vector<MeshTriangleCount> gltf_text_counts(std::string_view content) {
    Json document;
    try {
        document = parse_gltf_json(content);
    } catch (const json_text::JsonParseError&) {
        // Every JSON parse error becomes the same message.
        fail("Invalid glTF JSON document.");
    }
    if (!document.is_object()) fail("glTF document must be a JSON object.");
    return gltf_counts(document);
}

// --- binary FBX ----------------------------------------------------------------------------------

bool is_mesh_geometry(const FbxNode& node) {
    // A mesh geometry is a Geometry node whose third property is the string "Mesh".
    if (node.name != "Geometry" || node.properties.size() < 3) return false;
    const auto* kind = std::get_if<std::string>(&node.properties[2]);
    return kind && *kind == "Mesh";
}

std::vector<MeshTriangleCount> binary_fbx_counts(std::string_view content) {
    const std::vector<FbxNode> records = read_binary(content);
    // Only the first top-level Objects node is searched; without one, there are no meshes.
    const auto objects = std::find_if(records.begin(), records.end(), [](const FbxNode& n) { return n.name == "Objects"; });
    if (objects == records.end()) return {};

    std::vector<MeshTriangleCount> counts;
    // p counts every Objects child, so an unnamed mesh is numbered by its position among all
    // children, not among meshes.
    for (std::size_t p = 0; p < objects->children.size(); ++p) {
        const FbxNode& child = objects->children[p];
        if (!is_mesh_geometry(child)) continue;
        PolygonTriangles polygons;
        // A negative index marks the last vertex of its polygon.
        for (const std::int32_t index : array_values<std::int32_t>(child, "PolygonVertexIndex")) polygons.add_vertex(index < 0);
        std::string name = object_name(child);
        counts.push_back({name.empty() ? numbered_mesh(p + 1) : std::move(name), polygons.finish()});
    }
    return counts;
}

// --- ASCII FBX -----------------------------------------------------------------------------------
// A linear scan for `Geometry:\s*[^,]+,\s*"Geometry::([^"]*)",\s*"Mesh"\s*\{` heads, their brace blocks
// and the first `PolygonVertexIndex:\s*\*\d+\s*\{\s*a:\s*([^}]*)\}` array in each block, with \s and
// \d in their Unicode sense, over valid UTF-8.

// The code point at `pos` of valid UTF-8 and its length in bytes.
char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t& length) {
    // Assumes valid UTF-8, which count_text guarantees. The lead byte alone gives the length.
    const auto lead = static_cast<unsigned char>(text[pos]);
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The lead-byte mask leaves 5, 4 or 3 payload bits for lengths 2, 3 or 4: 0x7F >> 2 is 0x1F.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return c;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        std::size_t length = 1;
        if (!text::is_space(code_point_at(text, pos, length))) break;
        pos += length;
    }
    return pos;
}

// The byte length of the \d character at `pos`, or 0 when there is none.
std::size_t digit_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    std::size_t length = 1;
    const char32_t c = code_point_at(text, pos, length);
    // ASCII digits take the short path; other code points count as \d when their Unicode category
    // is Nd.
    if (c < 0x80) return c >= '0' && c <= '9' ? 1 : 0;
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND ? length : 0;
}

std::size_t skip_digits(std::string_view text, std::size_t pos) {
    while (const std::size_t length = digit_at(text, pos)) pos += length;
    return pos;
}

bool literal_at(std::string_view text, std::size_t pos, std::string_view literal) {
    // A position past the end never matches. The end itself matches only an empty literal.
    return pos <= text.size() && text.substr(pos).starts_with(literal);
}

// find(ch, from) for queries whose `from` never decreases: the last answer is reused while it still
// lies ahead, so repeated searches cost one pass in total.
class ForwardFind {
public:
    ForwardFind(std::string_view text, char ch) : text_(text), ch_(ch) {}

    std::size_t from(std::size_t pos) {
        // A cached answer still holds when the new start is not before the old one and the old
        // match is not behind it, since no match lies between them. For example, after finding 40
        // from 10, a query from 25 returns 40 with no search, while a query from 41 searches
        // again.
        const bool known = searched_ && pos >= searched_from_ && (found_ == std::string_view::npos || found_ >= pos);
        if (!known) {
            found_ = text_.find(ch_, pos);
            searched_from_ = pos;
            searched_ = true;
        }
        return found_;
    }

private:
    std::string_view text_;
    char ch_;
    bool searched_ = false;
    std::size_t searched_from_ = 0;
    std::size_t found_ = std::string_view::npos;
};

struct GeometryHead {
    std::string name;
    // Position of the head's opening brace.
    std::size_t brace;
    // Position of the brace that closes the block; close_blocks sets it.
    std::size_t block_end = std::string_view::npos;
};

class AsciiFbxScanner {
public:
    explicit AsciiFbxScanner(std::string_view text)
        : text_(text), commas_(text, ','), quotes_(text, '"'), closing_braces_(text, '}') {}

    std::vector<MeshTriangleCount> counts() {
        std::vector<GeometryHead> heads = find_heads();
        close_blocks(heads);
        const std::vector<IndexArray> arrays = find_index_arrays();
        // -1 means not yet counted. Several heads can pick the same array, which is then counted
        // once.
        std::vector<std::int64_t> triangles_of_array(arrays.size(), -1);

        std::vector<MeshTriangleCount> counts;
        for (std::size_t k = 0; k < heads.size(); ++k) {
            const GeometryHead& head = heads[k];
            // Finds the first array whose key lies after the head's brace, and uses it only if it
            // starts before the block ends. For example, a brace at 100, arrays at 50 and 140, and
            // a block end at 300 select the array at 140.
            const auto array = std::upper_bound(arrays.begin(), arrays.end(), head.brace,
                                                [](std::size_t brace, const IndexArray& a) { return brace < a.start; });
            std::int64_t triangles = 0;
            if (array != arrays.end() && array->start < head.block_end) {
                std::int64_t& memo = triangles_of_array[static_cast<std::size_t>(array - arrays.begin())];
                if (memo < 0) memo = index_triangles(array->values_begin, array->values_end);
                triangles = memo;
            }
            counts.push_back({head.name.empty() ? numbered_mesh(k + 1) : head.name, triangles});
        }
        return counts;
    }

private:
    struct IndexArray {
        std::size_t start;
        std::size_t values_begin;
        std::size_t values_end;
    };

    std::vector<GeometryHead> find_heads() {
        static constexpr std::string_view KEY = "Geometry:";
        std::vector<GeometryHead> heads;
        std::size_t pos = 0;
        std::size_t failed_comma = std::string_view::npos;
        for (std::size_t at; (at = text_.find(KEY, pos)) != std::string_view::npos;) {
            const std::size_t after_key = at + KEY.size();
            const std::size_t comma = commas_.from(after_key);
            // `\s*[^,]+,` needs at least one character before the first comma; every start that shares a
            // comma continues identically, so a comma that failed once fails again.
            if (comma == std::string_view::npos || comma == after_key || comma == failed_comma) {
                // Tries again one byte later, so a key that overlaps the failed one can still
                // match.
                pos = at + 1;
                continue;
            }
            if (auto head = head_after_comma(comma)) {
                // Resumes after the brace, so the head just matched is not scanned again.
                pos = head->brace + 1;
                heads.push_back(std::move(*head));
            } else {
                failed_comma = comma;
                pos = at + 1;
            }
        }
        return heads;
    }

    std::optional<GeometryHead> head_after_comma(std::size_t comma) {
        static constexpr std::string_view NAME_PREFIX = "\"Geometry::";
        static constexpr std::string_view KIND = "\"Mesh\"";
        // Matches the rest of the head from the comma on: spaces, "Geometry:: and then a name that
        // runs to the next quote.
        std::size_t pos = skip_spaces(text_, comma + 1);
        if (!literal_at(text_, pos, NAME_PREFIX)) return std::nullopt;
        const std::size_t name_begin = pos + NAME_PREFIX.size();
        const std::size_t name_end = quotes_.from(name_begin);
        // The name cannot contain a quote, and the quote closing it must be followed at once by a
        // comma.
        if (name_end == std::string_view::npos || !literal_at(text_, name_end, "\",")) return std::nullopt;
        pos = skip_spaces(text_, name_end + 2);
        if (!literal_at(text_, pos, KIND)) return std::nullopt;
        pos = skip_spaces(text_, pos + KIND.size());
        if (!literal_at(text_, pos, "{")) return std::nullopt;
        return GeometryHead{std::string(text_.substr(name_begin, name_end - name_begin)), pos};
    }

    // One pass over the braces from the first head on: a block ends where the depth returns to the
    // depth before its opening brace. Nothing is quoted or commented.
    void close_blocks(std::vector<GeometryHead>& heads) {
        if (heads.empty()) return;
        struct Open {
            std::size_t head;
            std::int64_t depth_before;
        };
        std::vector<Open> open;
        std::size_t next = 0;
        std::int64_t depth = 0;
        // Depth is counted from the first head's brace, so braces before it are never seen.
        for (std::size_t pos = heads.front().brace; pos < text_.size(); ++pos) {
            if (text_[pos] == '{') {
                // Heads come from find_heads in increasing brace order, so one index walks them
                // alongside the scan.
                if (next < heads.size() && heads[next].brace == pos) open.push_back({next++, depth});
                ++depth;
            } else if (text_[pos] == '}') {
                --depth;
                if (!open.empty() && open.back().depth_before == depth) {
                    heads[open.back().head].block_end = pos;
                    open.pop_back();
                }
            }
        }
        // A head whose block never closes fails the whole count.
        if (!open.empty()) fail("ASCII FBX geometry block is truncated.");
    }

    // Every place where the index array pattern matches, in text order.
    std::vector<IndexArray> find_index_arrays() {
        static constexpr std::string_view KEY = "PolygonVertexIndex:";
        std::vector<IndexArray> arrays;
        // Stepping past the key after every candidate lets a failed match go on to the next key.
        for (std::size_t at = 0; (at = text_.find(KEY, at)) != std::string_view::npos; at += KEY.size()) {
            std::size_t pos = skip_spaces(text_, at + KEY.size());
            if (!literal_at(text_, pos, "*")) continue;
            // The star must be followed by at least one \d.
            const std::size_t digits_end = skip_digits(text_, pos + 1);
            if (digits_end == pos + 1) continue;
            pos = skip_spaces(text_, digits_end);
            if (!literal_at(text_, pos, "{")) continue;
            pos = skip_spaces(text_, pos + 1);
            if (!literal_at(text_, pos, "a:")) continue;
            const std::size_t values_begin = skip_spaces(text_, pos + 2);
            // The values end at the first '}' after them, as [^}]* requires.
            const std::size_t values_end = closing_braces_.from(values_begin);
            if (values_end == std::string_view::npos) continue;
            arrays.push_back({at, values_begin, values_end});
        }
        return arrays;
    }

    // Every `-?\d+` run is one index; only its sign matters.
    std::int64_t index_triangles(std::size_t begin, std::size_t end) const {
        PolygonTriangles polygons;
        std::size_t pos = begin;
        while (pos < end) {
            // A '-' is a sign only when a digit follows it. Commas, spaces and any other
            // characters are skipped one code point at a time.
            const bool negative = text_[pos] == '-' && digit_at(text_, pos + 1) != 0;
            const std::size_t digits_from = negative ? pos + 1 : pos;
            if (digit_at(text_, digits_from) != 0) {
                polygons.add_vertex(negative);
                pos = skip_digits(text_, digits_from);
            } else {
                std::size_t length = 1;
                code_point_at(text_, pos, length);
                pos += length;
            }
        }
        return polygons.finish();
    }

    std::string_view text_;
    ForwardFind commas_;
    ForwardFind quotes_;
    ForwardFind closing_braces_;
};

// --- OBJ -----------------------------------------------------------------------------------------

std::string remove_all(std::string_view text, std::string_view pattern) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Occurrences are removed from left to right without overlapping.
    for (std::size_t at; (at = text.find(pattern, pos)) != std::string_view::npos; pos = at + pattern.size())
        out.append(text.substr(pos, at - pos));
    out.append(text.substr(pos));
    return out;
}

std::vector<MeshTriangleCount> obj_counts(std::string_view utf8) {
    // Joins lines continued with a trailing backslash, in both CRLF and LF form.
    const std::string joined = remove_all(remove_all(utf8, "\\\r\n"), "\\\n");
    std::vector<MeshTriangleCount> counts;
    // Faces before the first "o " line count toward Mesh_1.
    std::string name = numbered_mesh(1);
    std::int64_t triangles = 0;
    for (std::string_view line : text::split_lines(joined)) {
        // Everything after '#' is a comment.
        line = text::strip(line.substr(0, line.find('#')));
        if (line.starts_with("o ")) {
            // An object with no triangles gets no entry. A repeated object name gives separate
            // entries.
            if (triangles > 0) counts.push_back({std::move(name), triangles});
            name = std::string(text::strip(line.substr(2)));
            triangles = 0;
        } else if (line.starts_with("f ")) {
            // The pieces include the "f" token, so n vertices give n + 1 pieces and n - 2
            // triangles: "f 1 2 3 4" gives 2.
            const auto pieces = static_cast<std::int64_t>(text::split_whitespace(line).size());
            triangles += std::max<std::int64_t>(0, pieces - 3);
        }
    }
    if (triangles > 0) counts.push_back({std::move(name), triangles});
    return counts;
}

// Valid UTF-8 is used as it is; anything else is decoded with U+FFFD replacements.
template <typename Count>
std::vector<MeshTriangleCount> count_text(std::string_view content, Count count) {
    if (text::is_valid_utf8(content)) return count(content);
    const std::string decoded = text::decode_utf8_lossy(content);
    return count(std::string_view(decoded));
}

}  // namespace

std::vector<MeshTriangleCount> mesh_triangle_counts(ModelFormat format, std::string_view content) {
    switch (format) {
        case ModelFormat::fbx:
            if (is_binary_fbx(content)) return binary_fbx_counts(content);
            return count_text(content, [](std::string_view text) { return AsciiFbxScanner(text).counts(); });
        case ModelFormat::glb: return gltf_counts(read_glb(content).document);
        case ModelFormat::gltf: return gltf_text_counts(content);
        case ModelFormat::obj: return count_text(content, obj_counts);
    }
    // Reached only for a format value outside the enumerators.
    return {};
}

std::vector<MeshTriangleCount> mesh_triangle_counts(const ModelFile& model) {
    return mesh_triangle_counts(model.format, model.content);
}

void check_triangle_limit(const std::vector<MeshTriangleCount>& counts) {
    // The first mesh over the limit throws; later meshes are not checked.
    for (const auto& mesh : counts) {
        if (mesh.triangles <= MAX_TRIANGLES_PER_MESH) continue;
        // A count held at the ceiling is only known to be at least that.
        const std::string at_least = mesh.triangles == TRIANGLE_COUNT_CEILING ? "at least " : "";
        throw MeshLimitError("Mesh \"" + mesh.name + "\" has " + at_least + numbers::with_thousands(mesh.triangles) +
                                 " triangles; Roblox supports at most " +
                                 numbers::with_thousands(MAX_TRIANGLES_PER_MESH) +
                                 " triangles per mesh. Reduce the mesh complexity or choose Quellform mode in "
                                 "Zelvo Studio.",
                             422);
    }
}

std::vector<MeshTriangleCount> validate_mesh_triangle_limit(const ModelFile& model) {
    std::vector<MeshTriangleCount> counts;
    try {
        // Any standard exception from any counter ends the check here.
        counts = mesh_triangle_counts(model);
    } catch (const std::exception&) {
        // A model that cannot be counted is not refused here; only a successful count can stop it.
        return {};
    }
    check_triangle_limit(counts);
    // Counts are returned so callers can reuse them without counting again.
    return counts;
}

}  // namespace zelvo::formats
