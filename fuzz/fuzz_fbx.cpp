// Binary FBX reading with every query over the tree, and FBX triangle counting (binary and ASCII): any
// bytes give a value or a BridgeError.
#include "core/errors.hpp"
#include "formats/fbx_document.hpp"
#include "formats/mesh_validation.hpp"

#include <cstdint>
#include <string_view>

namespace {

void walk(const zelvo::formats::FbxNode& node) {
    using namespace zelvo::formats;
    (void)object_name(node);
    (void)properties70(node);
    for (const auto& value : node.properties) (void)as_text(value);
    for (const auto& child : node.children) {
        (void)array_values<std::int32_t>(node, child.name);
        (void)array_values<std::int64_t>(node, child.name);
        (void)array_values<float>(node, child.name);
        walk(child);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    try {
        if (formats::is_binary_fbx(content)) {
            for (const auto& record : formats::read_binary(content)) {
                (void)formats::connections(&record);
                walk(record);
            }
        }
    } catch (const BridgeError&) {
    }
    try {
        (void)formats::mesh_triangle_counts(ModelFormat::fbx, content);
    } catch (const BridgeError&) {
    }
    return 0;
}
