// The image codec: identification, bounded decoding, conversions, resizing and both encoders. Any bytes
// give an image or an ImageError.
#include "support/image_codec.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo::image;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)identify(bytes);
    try {
        (void)decode(bytes).to_png();
        const Image rgb = decode(bytes).to_rgb().materialized();
        (void)rgb.band(1).to_png();
        (void)decode(bytes).to_rgb().bands_to_png({2, 1});
        (void)rgb.to_grey().to_png();
        (void)rgb.resized(7, 5).to_jpeg(90);
    } catch (const ImageError&) {
    }
    return 0;
}
