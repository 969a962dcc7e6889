// Writers of small binary FBX and GLB files for tests, fuzz seeds and benchmarks.
#pragma once

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::testing {

// Copies the value's bytes as they lie in memory, so the output is little-endian only on a
// little-endian host; there a std::int32_t of 1 gives 01 00 00 00.
template <typename T>
std::string le(T value) {
    std::string out(sizeof value, '\0');
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// Concatenates the elements' bytes in order, with no count or separator; callers add any prefix.
template <typename T>
std::string le_array(std::span<const T> values) {
    std::string out(values.size_bytes(), '\0');
    // An empty span may carry a null data pointer, which memcpy must not receive, so the copy is
    // skipped and the result stays empty.
    if (!values.empty()) std::memcpy(out.data(), values.data(), values.size_bytes());
    return out;
}

template <typename T>
std::string le_array(std::initializer_list<T> values) {
    // Lets callers pass a braced list such as {1, 2, 3}, which template deduction cannot turn into
    // a span.
    return le_array(std::span<const T>(values.begin(), values.size()));
}

inline std::string zlib_compress(std::string_view data, int level = 6) {
    // The compressor is freed by libdeflate_free_compressor when this scope ends, including when
    // the throw below leaves it.
    const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(level), libdeflate_free_compressor);
    // Sized first to libdeflate's upper bound for this input, then shrunk to the bytes written; a
    // result of 0 means failure and leaves the string empty for the check below.
    std::string out(libdeflate_zlib_compress_bound(compressor.get(), data.size()), '\0');
    out.resize(libdeflate_zlib_compress(compressor.get(), data.data(), data.size(), out.data(), out.size()));
    if (out.empty()) throw std::runtime_error("zlib compression failed");
    return out;
}

// --- binary FBX ---------------------------------------------------------------------------------
// A property is its encoded bytes (type code and payload), so tests can also write broken ones.
namespace fbx {

// One type code followed by its payload. (Built by appending: GCC 12 misreports `"Y" + std::string`.)
inline std::string tagged(char code, std::string_view payload) {
    std::string out(1, code);
    out += payload;
    return out;
}

inline std::string Y(std::int16_t v) { return tagged('Y', le(v)); }
// The false branch needs the explicit length 1: a plain "\0" literal would convert to an empty
// view and drop the payload byte.
inline std::string C(bool v) { return tagged('C', v ? "\1" : std::string_view("\0", 1)); }
inline std::string I(std::int32_t v) { return tagged('I', le(v)); }
inline std::string F(float v) { return tagged('F', le(v)); }
inline std::string D(double v) { return tagged('D', le(v)); }
inline std::string L(std::int64_t v) { return tagged('L', le(v)); }
// A 32-bit byte count, then the raw bytes with no terminator; R uses the same layout under its own
// code.
inline std::string S(std::string_view v) { return tagged('S', le(static_cast<std::uint32_t>(v.size())) + std::string(v)); }
inline std::string R(std::string_view v) { return tagged('R', le(static_cast<std::uint32_t>(v.size())) + std::string(v)); }

enum class Encoding : std::uint32_t { raw = 0, zlib = 1 };

// An array property of `code` ('i', 'd', ...) whose elements are `element_bytes`; the element count
// is derived from the code unless given.
inline std::string array(char code, std::string_view element_bytes, Encoding encoding = Encoding::raw,
                         std::optional<std::uint32_t> element_count = std::nullopt) {
    // Element width from the code: 'b' and 'c' take 1 byte, 'i' and 'f' take 4, and every other
    // code takes 8.
    const std::size_t width = (code == 'b' || code == 'c') ? 1 : (code == 'i' || code == 'f') ? 4 : 8;
    const std::string stored = encoding == Encoding::zlib ? zlib_compress(element_bytes) : std::string(element_bytes);
    // Counted from the uncompressed bytes, so 24 bytes under 'd' give 3 even when zlib stores
    // fewer; an explicit element_count overrides this, letting tests write mismatched arrays.
    const auto count = element_count.value_or(static_cast<std::uint32_t>(element_bytes.size() / width));
    // Layout: element count, encoding, stored byte length, then the stored raw or compressed
    // bytes.
    return tagged(code, le(count) + le(static_cast<std::uint32_t>(encoding)) +
                            le(static_cast<std::uint32_t>(stored.size())) + stored);
}

inline std::string int32_array(std::initializer_list<std::int32_t> values, Encoding encoding = Encoding::raw) {
    return array('i', le_array(values), encoding);
}

struct Node {
    std::string name;
    std::vector<std::string> properties;
    std::vector<Node> children;
};

// From 7500 on, record headers hold 64-bit offsets and counts; before that they hold 32-bit ones.
inline bool wide_headers(std::uint32_t version) {
    return version >= 7500;
}

inline std::string record_header(std::uint32_t version, std::uint64_t end_offset, std::uint64_t property_count,
                                 std::uint64_t property_bytes, std::uint8_t name_length) {
    // 8+8+8+1 = 25 bytes here and 4+4+4+1 = 13 below, which record_header_size must match; the
    // narrow form truncates values above 32 bits.
    if (wide_headers(version)) return le(end_offset) + le(property_count) + le(property_bytes) + le(name_length);
    return le(static_cast<std::uint32_t>(end_offset)) + le(static_cast<std::uint32_t>(property_count)) +
           le(static_cast<std::uint32_t>(property_bytes)) + le(name_length);
}

inline std::size_t record_header_size(std::uint32_t version) {
    return wide_headers(version) ? 25 : 13;
}

// Appends one record at absolute offset out.size(); records with children end with a null record.
inline void append_node(std::string& out, const Node& node, std::uint32_t version) {
    // Precondition: out already holds the file start and earlier records, so out.size() is an
    // absolute file offset.
    const std::size_t start = out.size();
    std::string properties;
    for (const auto& p : node.properties) properties += p;
    // The end offset is unknown until the children are written, so this header with end offset 0
    // only reserves the space and is overwritten below.
    out += record_header(version, 0, node.properties.size(), properties.size(), static_cast<std::uint8_t>(node.name.size()));
    out += node.name;
    out += properties;
    for (const auto& child : node.children) append_node(out, child, version);
    // The null record is a zeroed header of the version's width; records without children get
    // none.
    if (!node.children.empty()) out.append(record_header_size(version), '\0');
    const std::string header = record_header(version, out.size(), node.properties.size(), properties.size(),
                                             static_cast<std::uint8_t>(node.name.size()));
    std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
}

inline std::string file_start(std::uint32_t version) {
    // The explicit length 23 keeps the embedded zero bytes, where the C-string constructor would
    // stop; the 4-byte version follows, so records start at offset 27.
    return std::string("Kaydara FBX Binary  \x00\x1a\x00", 23) + le(version);
}

// A whole file: header, version, the records and the closing null record.
inline std::string write(const std::vector<Node>& records, std::uint32_t version = 7400) {
    std::string out = file_start(version);
    for (const auto& node : records) append_node(out, node, version);
    out.append(record_header_size(version), '\0');
    return out;
}

}  // namespace fbx

// --- GLB ----------------------------------------------------------------------------------------
namespace glb {

inline constexpr std::uint32_t JSON = 0x4E4F534A;
inline constexpr std::uint32_t BIN = 0x004E4942;

struct Chunk {
    std::uint32_t type;
    std::string data;
};

inline std::string chunk_bytes(const Chunk& chunk) {
    return le(static_cast<std::uint32_t>(chunk.data.size())) + le(chunk.type) + chunk.data;
}

// A GLB whose header states `total_length` (default: the real length) and `version`.
inline std::string write(const std::vector<Chunk>& chunks, std::optional<std::uint32_t> total_length = std::nullopt,
                         std::uint32_t version = 2) {
    std::string body;
    for (const auto& chunk : chunks) body += chunk_bytes(chunk);
    // 12 covers the magic, version and length fields, so one 10-byte JSON chunk gives a body of 18
    // and a total of 30; a given total_length is written as is.
    const auto total = total_length.value_or(static_cast<std::uint32_t>(12 + body.size()));
    std::string out = "glTF";
    out += le(version) + le(total) + body;
    return out;
}

inline std::string write(std::string_view json, std::string_view bin = {}) {
    std::vector<Chunk> chunks{{JSON, std::string(json)}};
    // An empty bin means no BIN chunk at all, not an empty one.
    if (!bin.empty()) chunks.push_back({BIN, std::string(bin)});
    return write(chunks);
}

}  // namespace glb

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream state is checked after writing, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zelvo::testing
