// GLB animation baking and the clip's JSON form: any bytes give clips or a BridgeError.
#include "core/errors.hpp"
#include "formats/glb_animations.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        for (const auto& clip : zelvo::formats::extract_animations(std::string_view(reinterpret_cast<const char*>(data), size)))
            (void)zelvo::json_text::to_wire(zelvo::formats::to_json(clip));
    } catch (const zelvo::BridgeError&) {
    }
    return 0;
}
