/*
 * Pulls textured PBR materials out of a GLB and turns each base-color, normal and
 * metallic-roughness texture into upload-ready PNG files. Texture references are read first, one
 * material at a time, into a list of Steps that point at encoded bytes in the binary chunk or in
 * base64 data URIs decoded into a deque. The first read failure is appended as a final error step.
 * The conversions then run in parallel, and their results are applied in step order, so the
 * failure thrown is the earliest one in reading order. Only materials that end with at least one
 * image are returned, with a name, an alpha mode and mesh-part bindings.
 */
#include "formats/glb_materials.hpp"

#include "core/errors.hpp"
#include "formats/glb_document.hpp"
#include "formats/parallel_jobs.hpp"
#include "formats/read_failure.hpp"
#include "support/image_codec.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>

namespace zelvo::formats {
namespace {

constexpr const char* TEXTURE_REFERENCE_INVALID = "GLB texture reference is invalid.";
constexpr const char* IMAGE_VIEW_INVALID = "GLB image buffer view is invalid.";
constexpr const char* TEXTURE_UNSUPPORTED = "GLB texture is not a supported image.";
constexpr const char* METALLIC_ROUGHNESS_UNSUPPORTED = "GLB metallic-roughness texture is not a supported image.";
constexpr const char* TEXTURE_TOO_LARGE = "GLB texture is too large.";
constexpr const char* METALLIC_ROUGHNESS_TOO_LARGE = "GLB metallic-roughness texture is too large.";

// The RFC 4648 alphabet with "=" padding and nothing else: no white space, no URL-safe letters, no
// missing or excess padding.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    // Maps one alphabet character to its 6-bit value; anything else, including '=', gives -1 and
    // makes the decode fail.
    const auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two trailing '=' count as padding. A third '=' from the end is then read as a digit
    // and rejected.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t quad = 0;
        for (std::size_t j = i; j < i + 4; ++j) {
            // Padding positions add zero bits. An '=' anywhere else, including inside an earlier
            // quad, reaches digit and fails.
            const int value = j >= text.size() - padding ? 0 : digit(text[j]);
            if (value < 0) return std::nullopt;
            quad = quad << 6 | static_cast<std::uint32_t>(value);
        }
        // Only the last quad is shortened by its padding. For example, 8 characters ending in one
        // '=' give 3 + 2 = 5 bytes.
        const std::size_t bytes = i + 4 == text.size() ? 3 - padding : 3;
        // Bytes are taken from the top of the 24-bit quad downward, at shifts 16, 8 and 0.
        for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<char>(quad >> (16 - 8 * b) & 0xFF));
    }
    return out;
}

// A member of the wrong type gives null, the same as a missing one.
const Json* array_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? &*it : nullptr;
}

// The encoded image a texture reference points at: a view into the file or into a decoded data URI.
// Empty when there is no texture.
std::string_view texture_bytes(const Json& reference, const GlbDocument& glb, std::deque<std::string>& decoded) {
    // A reference that is not an object, or has no integer index, counts as no texture. An integer
    // index that is out of range is refused instead.
    if (!reference.is_object()) return {};
    const auto index = reference.find("index");
    if (index == reference.end() || !is_strict_integer(*index)) return {};

    const Json& document = glb.document;
    const Json* textures = array_member(document, "textures");
    const auto texture_index = textures ? strict_index(*index, textures->size()) : std::nullopt;
    if (!texture_index) fail(TEXTURE_REFERENCE_INVALID);
    const Json& texture = (*textures)[*texture_index];
    if (!texture.is_object() || !texture.contains("source") || !is_strict_integer(texture["source"]))
        fail(TEXTURE_REFERENCE_INVALID);
    const Json* images = array_member(document, "images");
    const auto image_index = images ? strict_index(texture["source"], images->size()) : std::nullopt;
    if (!image_index) fail(TEXTURE_REFERENCE_INVALID);
    const Json& image = (*images)[*image_index];
    if (!image.is_object()) fail("GLB image reference is invalid.");

    const auto uri = image.find("uri");
    // A string uri takes precedence over bufferView. Only data URIs carrying ";base64," are
    // accepted, and the media type before it is not checked.
    if (uri != image.end() && uri->is_string()) {
        const std::string& text = uri->get_ref<const std::string&>();
        const auto marker = text.find(";base64,");
        if (!text.starts_with("data:") || marker == std::string::npos)
            fail("External GLB textures must be embedded before upload.");
        // The offset skips the 8 characters of ";base64,".
        auto bytes = decode_base64_strict(std::string_view(text).substr(marker + 8));
        if (!bytes) fail("GLB texture data URI is invalid.");
        // Elements of a std::deque keep their addresses when more are appended, so views returned
        // for earlier textures stay valid while later ones are decoded.
        return decoded.emplace_back(std::move(*bytes));
    }

    const Json* views = array_member(document, "bufferViews");
    const auto view_member = image.find("bufferView");
    const auto view_index = views && view_member != image.end() ? strict_index(*view_member, views->size()) : std::nullopt;
    if (!view_index || !(*views)[*view_index].is_object()) fail(IMAGE_VIEW_INVALID);
    const Json& view = (*views)[*view_index];
    // byteOffset defaults to 0, but byteLength must be present.
    const auto start = integer_member(view, "byteOffset", 0);
    const auto length = integer_member(view, "byteLength", std::nullopt);
    if (!start || !length) fail(IMAGE_VIEW_INVALID);
    const JsonInteger end = *start + *length;
    // A negative offset, or an end past the binary chunk, is refused.
    if (*start < 0 || end > static_cast<JsonInteger>(glb.binary.size()))
        fail("GLB image buffer view is outside the binary chunk.");
    // A zero or negative length yields an empty view, which the caller treats as no texture rather
    // than an error.
    if (end <= *start) return {};
    return glb.binary.substr(static_cast<std::size_t>(*start), static_cast<std::size_t>(end - *start));
}

// Bindings by material number: every primitive naming a material links it to that primitive's position
// among all primitives of all meshes, with the names of the mesh and of the nodes showing it.
std::map<JsonInteger, std::vector<MaterialBinding>> material_bindings(const Json& document) {
    std::map<JsonInteger, std::vector<MaterialBinding>> bindings;
    const auto meshes = document.find("meshes");
    const auto nodes = document.find("nodes");
    const bool meshes_ok = meshes == document.end() || meshes->is_array();
    const bool nodes_ok = nodes == document.end() || nodes->is_array();
    // A missing or mistyped meshes member, or a mistyped nodes member, gives no bindings rather
    // than an error.
    if (!meshes_ok || !nodes_ok || meshes == document.end()) return bindings;

    const auto non_empty_text = [](const Json& object) -> const std::string* {
        const auto name = object.find("name");
        if (name == object.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return nullptr;
        return &name->get_ref<const std::string&>();
    };
    // Named nodes grouped by the mesh they show. Nodes without a name or with an empty name add
    // nothing.
    std::map<JsonInteger, std::set<std::string>> node_names;
    if (nodes != document.end()) {
        for (const Json& node : *nodes) {
            if (!node.is_object()) continue;
            const auto mesh = node.find("mesh");
            if (mesh == node.end() || !mesh->is_number_integer()) continue;
            if (const std::string* name = non_empty_text(node)) node_names[*to_json_integer(*mesh)].insert(*name);
        }
    }
    // Advances for every entry of every primitives array, including entries that are not objects
    // or have no material. Meshes without a primitives array add nothing. For example, if mesh 0
    // has two primitives and mesh 1's only primitive names material 3, material 3 gets index 2.
    std::int64_t counter = 0;
    for (std::size_t m = 0; m < meshes->size(); ++m) {
        const Json& mesh = (*meshes)[m];
        if (!mesh.is_object()) continue;
        const Json* primitives = array_member(mesh, "primitives");
        if (!primitives) continue;
        // A std::set of UTF-8 strings is in code-point order.
        std::set<std::string> names = node_names[static_cast<JsonInteger>(m)];
        if (const std::string* name = non_empty_text(mesh)) names.insert(*name);
        // The set makes the targets sorted and free of duplicates, so a node named like its mesh
        // appears once.
        const std::vector<std::string> targets(names.begin(), names.end());
        for (const Json& primitive : *primitives) {
            if (primitive.is_object()) {
                const auto material = primitive.find("material");
                if (material != primitive.end() && material->is_number_integer())
                    bindings[*to_json_integer(*material)].push_back({counter, targets});
            }
            ++counter;
        }
    }
    return bindings;
}

enum class Slot { color, normal, metallic_roughness };

// One image conversion, or the failure that ends the extraction before any later conversion.
struct Step {
    // Index into the materials array and into results.
    std::size_t material;
    Slot slot;
    // Views into the GLB binary chunk or into the deque of decoded data URIs, which must outlive
    // the conversions.
    std::string_view bytes;
    std::optional<std::string> error;  // a failure found while reading the document
};

struct Converted {
    std::optional<ImageFile> first;   // color, normal or metalness
    std::optional<ImageFile> second;  // roughness
};

ImageFile png_file(const char* kind, std::string bytes) {
    return ImageFile{std::string(kind) + ".png", "image/png", std::move(bytes)};
}

Converted convert(const Step& step) {
    try {
        if (step.slot != Slot::metallic_roughness) {
            // Color and normal images only change container; each becomes a single PNG.
            return {png_file(step.slot == Slot::color ? "color" : "normal", image::decode(step.bytes).to_png()), {}};
        }
        // Metalness sits in the blue channel and roughness in the green; red (occlusion) is dropped.
        auto planes = image::decode(step.bytes).to_rgb().bands_to_png({2, 1});
        return {png_file("metalness", std::move(planes[0])), png_file("roughness", std::move(planes[1]))};
    } catch (const image::ImageTooLarge&) {
        fail(step.slot == Slot::metallic_roughness ? METALLIC_ROUGHNESS_TOO_LARGE : TEXTURE_TOO_LARGE);
    } catch (const image::ImageError&) {
        fail(step.slot == Slot::metallic_roughness ? METALLIC_ROUGHNESS_UNSUPPORTED : TEXTURE_UNSUPPORTED);
    }
}

}  // namespace

std::vector<std::pair<std::string_view, const ImageFile*>> PbrMaterial::textures() const {
    std::vector<std::pair<std::string_view, const ImageFile*>> present;
    // The pointers returned refer to this material's members, so they are valid only while the
    // material is neither destroyed nor moved.
    for (const auto& [kind, image] : {std::pair<std::string_view, const std::optional<ImageFile>*>{"color", &color},
                                      {"normal", &normal},
                                      {"metalness", &metalness},
                                      {"roughness", &roughness}})
        if (*image) present.emplace_back(kind, &**image);
    return present;
}

std::vector<PbrMaterial> extract_materials(std::string_view content) {
    const GlbDocument glb = read_glb(content);
    const Json& document = glb.document;
    const auto materials_member = document.find("materials");
    // A missing materials member means no materials, but a present one of another type is an
    // error.
    if (materials_member != document.end() && !materials_member->is_array()) fail("GLB materials must be an array.");
    if (materials_member == document.end()) return {};
    const Json& materials = *materials_member;
    auto bindings = material_bindings(document);

    // Read every texture reference in order; the first failure ends the plan, so that the conversions
    // before it (run in parallel below) can still fail first, as they would one by one.
    std::vector<PbrMaterial> results(materials.size());
    std::vector<Step> steps;
    std::deque<std::string> decoded;
    try {
        for (std::size_t i = 0; i < materials.size(); ++i) {
            const Json& material = materials[i];
            if (!material.is_object()) continue;
            const auto pbr_member = material.find("pbrMetallicRoughness");
            // A missing or non-object pbrMetallicRoughness becomes an empty object, so the lookups
            // below need no extra checks. The pointers taken from this copy are used only within
            // this iteration.
            const Json pbr = pbr_member != material.end() && pbr_member->is_object() ? *pbr_member : Json::object();
            const std::array<std::pair<Slot, const Json*>, 3> references{{
                {Slot::color, pbr.contains("baseColorTexture") ? &pbr["baseColorTexture"] : nullptr},
                {Slot::normal, material.contains("normalTexture") ? &material["normalTexture"] : nullptr},
                {Slot::metallic_roughness, pbr.contains("metallicRoughnessTexture") ? &pbr["metallicRoughnessTexture"] : nullptr},
            }};
            for (const auto& [slot, reference] : references) {
                if (!reference) continue;
                const std::string_view bytes = texture_bytes(*reference, glb, decoded);
                // A reference to an empty image view plans no step.
                if (!bytes.empty()) steps.push_back({i, slot, bytes, std::nullopt});
            }
        }
    } catch (const BridgeError& error) {
        // The material and slot here are placeholders. The apply loop throws on this step before
        // it would use them.
        steps.push_back({0, Slot::color, {}, error.what()});
    }

    std::vector<Converted> converted(steps.size());
    const auto failures = run_parallel_jobs(steps.size(), [&](std::size_t k) {
        // Each job writes only its own slot of converted, so the jobs share no mutable state.
        if (!steps[k].error) converted[k] = convert(steps[k]);
    });
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // Walking in step order makes an earlier conversion failure win over a later one and over
        // the read error at the end.
        if (failures[k]) std::rethrow_exception(failures[k]);
        if (steps[k].error) throw BridgeError(*steps[k].error);
        PbrMaterial& result = results[steps[k].material];
        switch (steps[k].slot) {
            case Slot::color: result.color = std::move(converted[k].first); break;
            case Slot::normal: result.normal = std::move(converted[k].first); break;
            case Slot::metallic_roughness:
                result.metalness = std::move(converted[k].first);
                result.roughness = std::move(converted[k].second);
                break;
        }
    }

    std::vector<PbrMaterial> kept;
    for (std::size_t i = 0; i < materials.size(); ++i) {
        PbrMaterial& result = results[i];
        // Materials without images are dropped, so positions in kept no longer match material
        // indices. Names and bindings below therefore use i.
        if (result.textures().empty()) continue;
        const Json& material = materials[i];
        const auto name = material.find("name");
        // The fallback uses the 1-based position: the third material becomes "Material_3".
        result.name = name != material.end() && json_text::truthy(*name) ? json_text::as_text(*name)
                                                                         : "Material_" + std::to_string(i + 1);
        const auto alpha = material.find("alphaMode");
        // Left at its default when the member is missing or not truthy.
        if (alpha != material.end() && json_text::truthy(*alpha)) result.alpha_mode = json_text::as_text(*alpha);
        if (const auto it = bindings.find(static_cast<JsonInteger>(i)); it != bindings.end()) result.bindings = std::move(it->second);
        kept.push_back(std::move(result));
    }
    return kept;
}

std::optional<PbrMaterial> extract_single_material(std::string_view content) {
    // Every material's textures are converted even though only the first result is kept.
    auto materials = extract_materials(content);
    if (materials.empty()) return std::nullopt;
    return std::move(materials.front());
}

}  // namespace zelvo::formats
