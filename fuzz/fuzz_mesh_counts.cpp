// Triangle counting of one text format, chosen at build time (FUZZ_MODEL_FORMAT): any bytes give counts
// or a BridgeError.
#include "core/errors.hpp"
#include "formats/mesh_validation.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo;
    try {
        (void)formats::mesh_triangle_counts(ModelFormat::FUZZ_MODEL_FORMAT,
                                            std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const BridgeError&) {
    }
    return 0;
}
