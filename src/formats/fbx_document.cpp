#include "formats/fbx_document.hpp"

#include "formats/little_endian.hpp"
#include "formats/read_failure.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace zelvo::formats {
namespace {

constexpr std::uint32_t WIDE_HEADER_VERSION = 7500;
constexpr std::size_t NARROW_RECORD_HEADER = 13;
constexpr std::size_t WIDE_RECORD_HEADER = 25;
constexpr std::size_t ARRAY_HEADER = 12;
constexpr std::uint64_t PROPERTIES_RESERVED = 16;
// Deflate's densest code spends two bits on a 258-byte match: no stream inflates to more than this many
// times its own size.
constexpr std::uint64_t MAX_INFLATE_RATIO = 1032;
// First buffer for a stream whose declared size the stream itself cannot justify.
constexpr std::uint64_t INFLATE_START_BYTES = 4096;

// Python's repr() of a byte string: b'Z', b'\x07', b'\n', b"'" and b'' for no bytes.
std::string python_bytes_repr(std::string_view bytes) {
    constexpr char HEX[] = "0123456789abcdef";
    const bool double_quotes = bytes.find('\'') != std::string_view::npos && bytes.find('"') == std::string_view::npos;
    const char quote = double_quotes ? '"' : '\'';
    std::string out = "b";
    out.push_back(quote);
    for (const char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(ch);
        } else {
            out += "\\x";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        }
    }
    out.push_back(quote);
    return out;
}

std::size_t array_element_bytes(char code) {
    switch (code) {
        case 'b':
        case 'c': return 1;
        case 'f':
        case 'i': return 4;
        case 'd':
        case 'l': return 8;
        default: return 0;
    }
}

struct InflaterDeleter {
    void operator()(libdeflate_decompressor* inflater) const noexcept { libdeflate_free_decompressor(inflater); }
};

class BinaryReader {
public:
    BinaryReader(std::string_view content, std::size_t first_record, bool wide)
        : content_(content), pos_(first_record), header_bytes_(wide ? WIDE_RECORD_HEADER : NARROW_RECORD_HEADER),
          wide_(wide) {}

    std::vector<FbxNode> read_records() {
        std::vector<FbxNode> records;
        while (pos_ < content_.size()) {
            auto record = read_record(1, content_.size());
            if (!record) break;
            records.push_back(std::move(*record));
        }
        return records;
    }

private:
    std::size_t remaining() const noexcept { return content_.size() - pos_; }

    // Up to `n` bytes from the position; fewer when the data ends first.
    std::string_view take(std::uint64_t n) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining()));
        const std::string_view bytes = content_.substr(pos_, length);
        pos_ += length;
        return bytes;
    }

    // Property payloads may run past their record's end (a short one takes the rest of the data), and
    // the next record starts at that end again, so hostile records can claim the same bytes over and
    // over. A well-formed file holds each byte in at most one property: all payloads together, copied
    // or inflated from, stay within the file's size.
    void charge_property_bytes(std::size_t n) {
        if (n > content_.size() - property_bytes_) fail("Binary FBX properties claim more bytes than the file holds.");
        property_bytes_ += n;
    }

    std::string_view take_property_bytes(std::uint64_t n) {
        const std::string_view bytes = take(n);
        charge_property_bytes(bytes.size());
        return bytes;
    }

    template <typename T>
    T next() {
        const T value = load_le<T>(content_.data() + pos_);
        pos_ += sizeof(T);
        return value;
    }

    std::uint64_t next_header_field() {
        return wide_ ? next<std::uint64_t>() : next<std::uint32_t>();
    }

    // `parent_end` is the end offset of the enclosing record (the data's end at the top level): records
    // nest, so a child reaching past it would read its parent's following bytes again.
    std::optional<FbxNode> read_record(int depth, std::uint64_t parent_end) {
        if (remaining() < header_bytes_) return std::nullopt;
        const std::string_view header = content_.substr(pos_, header_bytes_);
        const std::uint64_t end_offset = next_header_field();
        const std::uint64_t property_count = next_header_field();
        next_header_field();  // the property list's byte length: the properties say it themselves
        const auto name_length = next<std::uint8_t>();
        if (std::all_of(header.begin(), header.end(), [](char b) { return b == '\0'; })) return std::nullopt;
        if (end_offset > content_.size() || end_offset <= pos_) fail("Invalid binary FBX node offset.");
        if (end_offset > parent_end) fail("Binary FBX record ends past its parent's end.");
        if (depth > MAX_FBX_DEPTH) fail("Binary FBX records are nested too deeply.");
        if (property_count > MAX_FBX_PROPERTIES) fail("Binary FBX record has too many properties.");

        FbxNode node;
        node.name = text::decode_utf8_lossy(take(name_length));
        // The declared count is only a claim: reserve for a usual record, and let real properties grow it.
        node.properties.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(property_count, PROPERTIES_RESERVED)));
        for (std::uint64_t i = 0; i < property_count; ++i) node.properties.push_back(read_property());
        // When only one header's worth is left before the end, it is the closing null record.
        while (pos_ + header_bytes_ < end_offset) {
            auto child = read_record(depth + 1, end_offset);
            if (!child) break;
            node.children.push_back(std::move(*child));
        }
        pos_ = static_cast<std::size_t>(end_offset);
        return node;
    }

    template <typename T>
    T next_scalar() {
        if (remaining() < sizeof(T)) fail("Truncated binary FBX property.");
        return next<T>();
    }

    FbxValue read_property() {
        if (remaining() == 0) fail("Unsupported FBX property type: b''");
        const char code = content_[pos_++];
        switch (code) {
            case 'Y': return std::int64_t{next_scalar<std::int16_t>()};
            case 'C': return next_scalar<std::uint8_t>() != 0;
            case 'I': return std::int64_t{next_scalar<std::int32_t>()};
            case 'F': return double{next_scalar<float>()};
            case 'D': return next_scalar<double>();
            case 'L': return next_scalar<std::int64_t>();
            case 'S':
            case 'R': {
                if (remaining() < 4) fail("Truncated binary FBX property length.");
                const std::string_view bytes = take_property_bytes(next<std::uint32_t>());
                if (code == 'S') return text::decode_utf8_lossy(bytes);
                return FbxBytes{std::string(bytes)};
            }
            default: break;
        }
        const std::size_t element_bytes = array_element_bytes(code);
        if (element_bytes == 0) fail("Unsupported FBX property type: " + python_bytes_repr(std::string_view(&code, 1)));
        if (remaining() < ARRAY_HEADER) fail("Truncated binary FBX array header.");
        const std::uint32_t element_count = next<std::uint32_t>();
        const std::uint32_t encoding = next<std::uint32_t>();
        const std::string_view stored = take(next<std::uint32_t>());
        if (encoding == 0) {
            charge_property_bytes(stored.size());
            return FbxBytes{std::string(stored)};
        }
        if (encoding == 1) return FbxBytes{inflate(stored, std::uint64_t{element_count} * element_bytes)};
        fail("Unsupported FBX array encoding.");
    }

    // Inflates one zlib stream. The element count gives the exact size of a well-formed array. A count
    // that the stream's length cannot justify (deflate's ratio bound) is not trusted, a stream that
    // outgrows its buffer gets a larger one within that bound, and all arrays of a file together stay
    // within MAX_FBX_INFLATED_BYTES. Only the produced bytes are kept: a padded stream that declares far
    // more than it holds gives back the rest of its buffer at once. The stream's own bytes count toward
    // the file's property bytes, so overlapping records cannot inflate one stream again and again.
    std::string inflate(std::string_view stored, std::uint64_t declared_bytes) {
        if (!inflater_) {
            inflater_.reset(libdeflate_alloc_decompressor());
            if (!inflater_) throw std::bad_alloc();
        }
        const std::uint64_t ratio_bound = stored.size() * MAX_INFLATE_RATIO;
        const std::uint64_t bound = std::min(ratio_bound, MAX_FBX_INFLATED_BYTES - inflated_bytes_);
        std::uint64_t capacity = declared_bytes <= bound
                                     ? declared_bytes
                                     : std::min(bound, std::max<std::uint64_t>(stored.size() * 8, INFLATE_START_BYTES));
        for (;;) {
            // Left uninitialised: a padded stream declares up to the ratio bound and fills a sliver of it.
            const auto out = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(capacity));
            std::size_t used_in = 0;
            std::size_t produced = 0;
            const auto result = libdeflate_zlib_decompress_ex(inflater_.get(), stored.data(), stored.size(), out.get(),
                                                              static_cast<std::size_t>(capacity), &used_in, &produced);
            if (result == LIBDEFLATE_SUCCESS) {
                charge_property_bytes(used_in);
                inflated_bytes_ += produced;
                return std::string(out.get(), produced);
            }
            if (result != LIBDEFLATE_INSUFFICIENT_SPACE || capacity >= ratio_bound) fail("Invalid compressed FBX array.");
            if (capacity >= bound) fail("Binary FBX arrays inflate to more than 2 GiB.");
            capacity = std::min(bound, std::max(capacity * 2, INFLATE_START_BYTES));
        }
    }

    std::string_view content_;
    std::size_t pos_;
    std::size_t header_bytes_;
    bool wide_;
    std::uint64_t inflated_bytes_ = 0;
    std::size_t property_bytes_ = 0;
    std::unique_ptr<libdeflate_decompressor, InflaterDeleter> inflater_;
};

}  // namespace

const FbxNode* FbxNode::child(std::string_view child_name) const {
    for (const auto& node : children)
        if (node.name == child_name) return &node;
    return nullptr;
}

std::vector<FbxNode> read_binary(std::string_view content) {
    const std::size_t version_offset = BINARY_HEADER.size();
    if (content.size() < version_offset || content.size() - version_offset < 4) fail("Truncated binary FBX header.");
    const auto version = load_le<std::uint32_t>(content.data() + version_offset);
    BinaryReader reader(content, version_offset + 4, version >= WIDE_HEADER_VERSION);
    return reader.read_records();
}

std::string as_text(const FbxValue& value) {
    struct Printer {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(bool v) const { return v ? "True" : "False"; }
        std::string operator()(double v) const {
            if (std::isnan(v)) return "nan";
            if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
            return json_text::format_double(v);
        }
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(const FbxBytes& v) const { return python_bytes_repr(v.bytes); }
    };
    return std::visit(Printer{}, value);
}

std::vector<FbxConnection> connections(const FbxNode* node) {
    std::vector<FbxConnection> result;
    if (!node) return result;
    for (const auto& c : node->children) {
        if (c.name != "C" || c.properties.size() < 3) continue;
        const auto* source = std::get_if<std::int64_t>(&c.properties[1]);
        const auto* destination = std::get_if<std::int64_t>(&c.properties[2]);
        if (!source || !destination) continue;
        result.push_back({as_text(c.properties[0]), *source, *destination,
                          c.properties.size() > 3 ? as_text(c.properties[3]) : std::string()});
    }
    return result;
}

std::string object_name(const FbxNode& node) {
    if (node.properties.size() < 2) return {};
    const auto* text = std::get_if<std::string>(&node.properties[1]);
    if (!text) return {};
    std::string_view name = *text;
    if (const auto separator = name.find("::"); separator != std::string_view::npos) name.remove_prefix(separator + 2);
    return std::string(name.substr(0, name.find('\0')));
}

std::map<std::string, std::vector<FbxValue>, std::less<>> properties70(const FbxNode& node) {
    std::map<std::string, std::vector<FbxValue>, std::less<>> result;
    const FbxNode* container = node.child("Properties70");
    if (!container) container = node.child("Properties60");
    if (!container) return result;
    for (const auto& p : container->children) {
        if (p.name != "P" || p.properties.size() < 5) continue;
        result.insert_or_assign(as_text(p.properties[0]),
                                std::vector<FbxValue>(p.properties.begin() + 4, p.properties.end()));
    }
    return result;
}

template <FbxArrayElement T>
std::vector<FbxArrayValue<T>> array_values(const FbxNode& node, std::string_view name) {
    const FbxNode* array = node.child(name);
    if (!array || array->properties.empty()) return {};
    const auto* stored = std::get_if<FbxBytes>(&array->properties.front());
    if (!stored) return {};
    const std::string& bytes = stored->bytes;
    if (bytes.size() % sizeof(T) != 0) fail("FBX array \"" + std::string(name) + "\" has an invalid byte length.");
    std::vector<FbxArrayValue<T>> values(bytes.size() / sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = load_le<T>(bytes.data() + i * sizeof(T));
    return values;
}

template std::vector<std::int32_t> array_values<std::int32_t>(const FbxNode&, std::string_view);
template std::vector<std::int64_t> array_values<std::int64_t>(const FbxNode&, std::string_view);
template std::vector<double> array_values<float>(const FbxNode&, std::string_view);

}  // namespace zelvo::formats
