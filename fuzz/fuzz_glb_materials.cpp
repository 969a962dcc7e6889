// GLB material extraction: any bytes give materials or a BridgeError, images included.
#include "core/errors.hpp"
#include "formats/glb_materials.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)zelvo::formats::extract_materials(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const zelvo::BridgeError&) {
    }
    return 0;
}
