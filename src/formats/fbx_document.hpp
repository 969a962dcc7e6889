// Reads binary FBX files into a tree of generic records, with the small queries over the object graph
// that the triangle counter, the material extractor and the animation baker share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zelvo::formats {

// The 23 bytes that open every binary FBX file.
inline constexpr std::string_view BINARY_HEADER{"Kaydara FBX Binary  \x00\x1a\x00", 23};

// Records nested deeper than this are refused; exported files use fewer than ten levels.
inline constexpr int MAX_FBX_DEPTH = 64;
// A record declaring more properties than this is refused; exported records hold a handful, and a
// property list never needs more.
inline constexpr std::uint64_t MAX_FBX_PROPERTIES = std::uint64_t{1} << 24;
// All compressed arrays of one file together inflate to at most this many bytes, so that a small file
// of highly compressible streams cannot claim the machine's memory.
inline constexpr std::uint64_t MAX_FBX_INFLATED_BYTES = std::uint64_t{2} << 30;

inline bool is_binary_fbx(std::string_view content) {
    return content.starts_with(BINARY_HEADER);
}

// An "R" property or an array's element bytes (little-endian, as stored or inflated).
struct FbxBytes {
    std::string bytes;
    bool operator==(const FbxBytes&) const = default;
};

// Y, I and L properties are integers, C is a boolean, F and D are doubles, S is text (UTF-8 with U+FFFD
// for invalid sequences, zero bytes kept).
using FbxValue = std::variant<std::int64_t, bool, double, std::string, FbxBytes>;

struct FbxNode {
    std::string name;
    std::vector<FbxValue> properties;
    std::vector<FbxNode> children;

    // The first child named `child_name`, or nullptr.
    const FbxNode* child(std::string_view child_name) const;
};

// The top-level records in file order. The caller has checked BINARY_HEADER. Throws BridgeError.
std::vector<FbxNode> read_binary(std::string_view content);

// A value as Python's str() prints it: text unchanged, True/False, the shortest double form, b'...'.
std::string as_text(const FbxValue& value);

struct FbxConnection {
    std::string kind;  // "OO" or "OP"
    std::int64_t source;
    std::int64_t destination;
    std::string channel;  // the destination property for "OP"; empty otherwise
    bool operator==(const FbxConnection&) const = default;
};

// The "C" children of the "Connections" record (nullptr: none) whose ends are integers, in file order.
std::vector<FbxConnection> connections(const FbxNode* node);

// The object's plain name: its second property after the first "::", cut at the first zero byte.
std::string object_name(const FbxNode& node);

// Property name -> the values after name, type, label and flags, from "Properties70" (or
// "Properties60" when there is none); a later "P" of the same name wins.
std::map<std::string, std::vector<FbxValue>, std::less<>> properties70(const FbxNode& node);

// The element types array_values reads: std::int32_t ("i"), std::int64_t ("q") and float ("f", returned
// as double).
template <typename T>
concept FbxArrayElement = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                          std::is_same_v<T, float>;

template <FbxArrayElement T>
using FbxArrayValue = std::conditional_t<std::is_same_v<T, float>, double, T>;

// The numbers of the first child named `name`, read as T whatever type the file stored; empty when
// there is no such child or its first property is not a byte string. Throws BridgeError when the byte
// length is not a multiple of sizeof(T).
template <FbxArrayElement T>
std::vector<FbxArrayValue<T>> array_values(const FbxNode& node, std::string_view name);

}  // namespace zelvo::formats
