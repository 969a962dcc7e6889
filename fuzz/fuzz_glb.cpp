// GLB container and accessor reading, and triangle counting of the document: any bytes give a value or
// a BridgeError.
#include "core/errors.hpp"
#include "formats/glb_document.hpp"
#include "formats/mesh_validation.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    try {
        const formats::GlbDocument glb = formats::read_glb(content);
        const auto accessors = glb.document.find("accessors");
        const std::size_t count = accessors != glb.document.end() && accessors->is_array() ? accessors->size() : 0;
        // One past the end and a negative index exercise the index checks too.
        for (formats::JsonInteger i = -1; i <= static_cast<formats::JsonInteger>(count); ++i) {
            try {
                (void)formats::read_accessor(glb.document, glb.binary, i);
            } catch (const BridgeError&) {
            }
        }
        (void)formats::mesh_triangle_counts(ModelFormat::glb, content);
    } catch (const BridgeError&) {
    }
    return 0;
}
