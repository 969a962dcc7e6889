// A GLB of four materials, each with 4096 x 4096 color, normal and metallic-roughness textures made from
// the corpus helmet's maps, for the benchmarks that carry textures through the bridge.
#pragma once

#include "formats/corpus.hpp"
#include "formats/glb_document.hpp"
#include "formats/gltf_builder.hpp"
#include "support/json_text.hpp"

#include <vips/vips8>

#include <string>
#include <string_view>

namespace zelvo::bench {

inline constexpr int TEXTURE_SIDE = 4096;
inline constexpr int MATERIALS = 4;

// One of the helmet's 2048 x 2048 JPEG maps (0 color, 1 metallic-roughness, 4 normal), scaled up to
// 4096 x 4096 with a little noise of its own per material, encoded as `format` ("jpeg" or "png").
inline std::string texture(const formats::GlbDocument& helmet, int image, int seed, const char* format) {
    const Json& view = helmet.document["bufferViews"][helmet.document["images"][image]["bufferView"].get<std::size_t>()];
    const std::string_view jpeg = helmet.binary.substr(view.value("byteOffset", std::size_t{0}), view["byteLength"].get<std::size_t>());
    const vips::VImage source = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    const vips::VImage noise = vips::VImage::gaussnoise(TEXTURE_SIDE, TEXTURE_SIDE, vips::VImage::option()->set("sigma", 2.0)->set("seed", seed));
    const vips::VImage big = (source.resize(2.0, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)) + noise - 128)
                                 .cast(VIPS_FORMAT_UCHAR)
                                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    VipsBlob* blob = std::string_view(format) == "png"
                         ? big.pngsave_buffer(vips::VImage::option()->set("compression", 6))
                         : big.jpegsave_buffer(vips::VImage::option()->set("Q", 90));
    std::size_t size = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
    std::string bytes(data, size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

inline std::string materials_glb(const char* format) {
    const std::string helmet_file = testing::corpus_file("DamagedHelmet.glb");
    const formats::GlbDocument helmet = formats::read_glb(helmet_file);
    testing::GltfBuilder b;
    b.document["images"] = Json::array();
    b.document["textures"] = Json::array();
    b.document["materials"] = Json::array();
    const auto add = [&](int image, int seed) {
        b.document["images"].push_back({{"bufferView", b.view(texture(helmet, image, seed, format))}});
        b.document["textures"].push_back({{"source", b.document["images"].size() - 1}});
        return b.document["textures"].size() - 1;
    };
    for (int m = 0; m < MATERIALS; ++m) {
        const auto color = add(0, 3 * m), normal = add(4, 3 * m + 1), packed = add(1, 3 * m + 2);
        b.document["materials"].push_back({{"name", "Material " + std::to_string(m)},
                                           {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", color}}},
                                                                     {"metallicRoughnessTexture", {{"index", packed}}}}},
                                           {"normalTexture", {{"index", normal}}}});
    }
    return b.glb();
}

}  // namespace zelvo::bench
