#include "formats/fbx_materials.hpp"

#include "core/errors.hpp"
#include "formats/fbx_graph.hpp"
#include "formats/parallel_jobs.hpp"
#include "support/image_codec.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

namespace zelvo::formats {
namespace {

// Texture kinds by the words their names contain, first match winning.
struct KindRule {
    std::array<std::string_view, 4> words;
    std::string_view kind;
};
constexpr KindRule KIND_RULES[] = {
    {{"normal", "bump"}, "normal"},
    {{"rough"}, "roughness"},
    {{"metal"}, "metalness"},
    {{"diffuse", "basecolor", "albedo", "color"}, "color"},
};

constexpr std::string_view IMAGE_EXTENSIONS[] = {".png", ".jpg", ".jpeg", ".tga", ".bmp", ".webp"};

std::string first_text_property(const FbxNode& node) {
    for (const auto& value : node.properties)
        if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return {};
}

// The file a Texture or Video names: its "RelativeFilename", else its "FileName"; empty for none.
std::string external_path(const FbxNode& node) {
    for (const char* name : {"RelativeFilename", "FileName"}) {
        const FbxNode* child = node.child(name);
        if (!child) continue;
        std::string path = first_text_property(*child);
        if (!path.empty()) return path;
    }
    return {};
}

std::string normalized_path(std::string_view path) {
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return text::to_lower(slashed);
}

std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The longest ending of a file name that starts with an ASCII letter or digit, goes on with ASCII
// letters, digits, "_", "." and "-", and ends in an image extension; lower-cased, or empty.
std::string ascii_tail(std::string_view name) {
    const std::string lower = text::ascii_lower(name);
    const auto extension = std::find_if(std::begin(IMAGE_EXTENSIONS), std::end(IMAGE_EXTENSIONS),
                                        [&](std::string_view e) { return std::string_view(lower).ends_with(e); });
    if (extension == std::end(IMAGE_EXTENSIONS)) return {};
    std::size_t start = lower.size() - extension->size();
    while (start > 0 && (is_ascii_alnum(lower[start - 1]) || lower[start - 1] == '_' || lower[start - 1] == '.' ||
                         lower[start - 1] == '-'))
        --start;
    while (start < lower.size() - extension->size() && !is_ascii_alnum(lower[start])) ++start;
    if (start == lower.size() - extension->size()) return {};
    return lower.substr(start);
}

struct PathKeys {
    std::string whole;  // backslashes as slashes, lower-cased
    std::string last;   // its last component
    std::string tail;   // the last component's ASCII tail, possibly empty
};

PathKeys path_keys(std::string_view path) {
    PathKeys keys{normalized_path(path), {}, {}};
    keys.last = last_component(keys.whole);
    keys.tail = ascii_tail(keys.last);
    return keys;
}

// ZIP attachments by their lower-cased path, last component and ASCII tail; the first one wins a key.
class AttachmentIndex {
public:
    explicit AttachmentIndex(const Attachments& attachments) {
        for (const auto& [path, bytes] : attachments) {
            const PathKeys keys = path_keys(path);
            by_key_.try_emplace(keys.whole, bytes);
            by_key_.try_emplace(keys.last, bytes);
            if (!keys.tail.empty()) by_key_.try_emplace(keys.tail, bytes);
        }
    }

    // The bytes for a path named in the file: by whole path, then last component, then ASCII tail.
    std::string_view find(std::string_view path) const {
        const PathKeys keys = path_keys(path);
        for (const std::string* key : {&keys.whole, &keys.last, &keys.tail}) {
            const auto it = by_key_.find(*key);
            if (it != by_key_.end() && !it->second.empty()) return it->second;
        }
        return {};
    }

private:
    std::unordered_map<std::string, std::string_view> by_key_;
};

std::string safe_name(std::string_view name) {
    std::string out;
    for (const char32_t c : text::to_code_points(name)) text::append_utf8(out, text::is_letter_or_digit(c) ? c : U'_');
    return out;
}

// PNG and JPEG keep their bytes once every pixel has decoded; other formats are re-encoded as PNG with
// their channels and alpha.
ImageFile image_from(std::string_view bytes, const std::string& name) {
    try {
        const image::Image decoded = image::decode(bytes);
        const std::string safe = safe_name(name);
        switch (image::identify(bytes)->format) {
            case image::ImageFormat::png:
                decoded.check_pixels();
                return {safe + ".png", "image/png", std::string(bytes)};
            case image::ImageFormat::jpeg:
                decoded.check_pixels();
                return {safe + ".jpg", "image/jpeg", std::string(bytes)};
            default: return {safe + ".png", "image/png", decoded.to_png()};
        }
    } catch (const image::ImageTooLarge&) {
        throw BridgeError("FBX texture \"" + name + "\" is too large.");
    } catch (const image::ImageError&) {
        throw BridgeError("FBX texture \"" + name + "\" is not a supported image.");
    }
}

std::string name_or(const FbxNode& node, std::string_view prefix, std::int64_t id) {
    std::string name = object_name(node);
    return name.empty() ? std::string(prefix) + std::to_string(id) : name;
}

struct ImageJob {
    std::int64_t owner;  // a Video or Texture ID
    std::string_view bytes;
    std::string name;
};

// The images of every video (embedded content, else its file among the attachments) and of every
// texture whose file is among the attachments, by ID; decoded on worker threads, the first failure in
// that order reported.
std::unordered_map<std::int64_t, ImageFile> object_images(const FbxGraph& graph, const Attachments& attachments) {
    const AttachmentIndex index(attachments);
    std::vector<ImageJob> jobs;
    for (const auto& [id, video] : graph.objects_named("Video")) {
        std::string_view raw;
        if (const FbxNode* content = video->child("Content"); content && !content->properties.empty())
            if (const auto* bytes = std::get_if<FbxBytes>(&content->properties[0])) raw = bytes->bytes;
        if (raw.empty()) {
            const std::string path = external_path(*video);
            if (!path.empty()) raw = index.find(path);
        }
        if (!raw.empty()) jobs.push_back({id, raw, name_or(*video, "video_", id)});
    }
    for (const auto& [id, texture] : graph.objects_named("Texture")) {
        const std::string path = external_path(*texture);
        const std::string_view raw = path.empty() ? std::string_view() : index.find(path);
        if (!raw.empty()) jobs.push_back({id, raw, name_or(*texture, "texture_", id)});
    }
    std::vector<std::optional<ImageFile>> images(jobs.size());
    const auto failures = run_parallel_jobs(jobs.size(), [&](std::size_t k) { images[k] = image_from(jobs[k].bytes, jobs[k].name); });
    std::unordered_map<std::int64_t, ImageFile> by_owner;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        if (failures[k]) std::rethrow_exception(failures[k]);
        by_owner.insert_or_assign(jobs[k].owner, std::move(*images[k]));
    }
    return by_owner;
}

// Mesh parts: the models that carry geometry, numbered in object order, with their geometries.
struct MeshParts {
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> geometries;  // by model
    std::unordered_map<std::int64_t, std::int64_t> index;                    // by model
};

MeshParts mesh_parts(const FbxGraph& graph) {
    MeshParts parts;
    for (const auto& c : graph.connections)
        if (graph.object(c.source, "Geometry") && graph.object(c.destination, "Model")) parts.geometries[c.destination].push_back(c.source);
    for (const auto& [id, model] : graph.objects_named("Model"))
        if (parts.geometries.contains(id)) parts.index.try_emplace(id, static_cast<std::int64_t>(parts.index.size()));
    return parts;
}

// One binding per connection from the material to a model: the model's mesh part with the names of
// the model and its geometries; a model without geometry counts the bindings made so far instead.
std::vector<MaterialBinding> material_bindings(const FbxGraph& graph, const MeshParts& parts, std::int64_t material) {
    std::vector<MaterialBinding> bindings;
    for (const FbxConnection* c : graph.outgoing(material)) {
        const FbxNode* model = graph.object(c->destination, "Model");
        if (!model) continue;
        std::vector<std::string> names;
        const auto add = [&](std::string name) {
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        };
        add(object_name(*model));
        const auto part = parts.index.find(c->destination);
        if (part == parts.index.end()) {
            bindings.push_back({static_cast<std::int64_t>(bindings.size()), std::move(names)});
            continue;
        }
        for (const std::int64_t geometry : parts.geometries.at(c->destination)) add(object_name(*graph.by_id.at(geometry)));
        bindings.push_back({part->second, std::move(names)});
    }
    return bindings;
}

void set_kind(PbrMaterial& material, std::string_view kind, const ImageFile& image) {
    if (kind == "color") material.color = image;
    if (kind == "normal") material.normal = image;
    if (kind == "metalness") material.metalness = image;
    if (kind == "roughness") material.roughness = image;
}

bool is_key_char(char c) { return is_ascii_alnum(c) || c == '_'; }

// Whether an ASCII FBX names texture files: a Texture object, or a file name given inside a Texture or
// Video record. Other records name files too, such as an animation take's `FileName: "Take_001.tak"`,
// and those are no textures. Quoted text and comments are skipped when following the braces.
bool ascii_fbx_names_textures(std::string_view text) {
    if (text.find("Texture::") != std::string_view::npos) return true;
    std::vector<bool> in_media;  // per open brace: inside a Texture or Video record
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t line_end = std::min(text.find('\n', pos), text.size());
        std::size_t at = text.find_first_not_of(" \t\r", pos);
        if (at > line_end) at = line_end;
        std::size_t key_end = at;
        while (key_end < line_end && is_key_char(text[key_end])) ++key_end;
        const std::string_view key = key_end < line_end && text[key_end] == ':' ? text.substr(at, key_end - at) : "";
        const bool media_here = !in_media.empty() && in_media.back();
        if (media_here && (key == "FileName" || key == "RelativeFilename")) return true;
        const bool opens_media = media_here || key == "Texture" || key == "Video";
        for (std::size_t i = key_end; i < line_end && text[i] != ';'; ++i) {
            if (text[i] == '"') {
                const std::size_t close = text.find('"', i + 1);
                if (close >= line_end) break;
                i = close;
            } else if (text[i] == '{') {
                in_media.push_back(opens_media);
            } else if (text[i] == '}' && !in_media.empty()) {
                in_media.pop_back();
            }
        }
        pos = line_end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string_view> _map_kind(std::string_view name) {
    std::string key = text::to_lower(name);
    std::erase_if(key, [](char c) { return c == '_' || c == ' '; });
    for (const auto& rule : KIND_RULES)
        for (const std::string_view word : rule.words)
            if (!word.empty() && key.find(word) != std::string::npos) return rule.kind;
    return std::nullopt;
}

std::vector<PbrMaterial> extract_fbx_materials(std::string_view content, const Attachments& attachments) {
    if (!is_binary_fbx(content)) {
        if (ascii_fbx_names_textures(content))
            throw BridgeError("ASCII FBX references external textures. Export a binary FBX with Embed Media enabled.");
        return {};
    }
    const auto graph = read_fbx_graph(content);
    if (!graph) return {};

    const auto images = object_images(*graph, attachments);
    std::unordered_map<std::int64_t, const ImageFile*> texture_image;
    std::size_t missing = 0;
    for (const auto& [id, texture] : graph->objects_named("Texture")) {
        const ImageFile* image = nullptr;
        for (const FbxConnection* c : graph->incoming(id)) {
            if (const auto it = images.find(c->source); it != images.end()) {
                image = &it->second;
                break;
            }
        }
        if (!image) {
            const auto own = images.find(id);
            image = own == images.end() ? nullptr : &own->second;
        }
        if (!image) ++missing;
        texture_image[id] = image;
    }
    if (missing > 0)
        throw BridgeError("FBX references " + std::to_string(missing) + " texture file(s) that are missing from the ZIP.");

    const MeshParts parts = mesh_parts(*graph);
    std::vector<PbrMaterial> materials;
    const auto material_objects = graph->objects_named("Material");
    for (std::size_t i = 0; i < material_objects.size(); ++i) {
        const auto& [id, node] = material_objects[i];
        PbrMaterial material;
        for (const FbxConnection* c : graph->incoming(id)) {
            const FbxNode* texture = graph->object(c->source, "Texture");
            if (!texture) continue;
            const auto kind = _map_kind(c->channel.empty() ? object_name(*texture) : c->channel);
            if (kind) set_kind(material, *kind, *texture_image.at(c->source));
        }
        if (material.textures().empty()) continue;
        material.bindings = material_bindings(*graph, parts, id);
        if (material.bindings.empty()) material.bindings.push_back({static_cast<std::int64_t>(i), {}});
        material.name = object_name(*node);
        if (material.name.empty()) material.name = "Material_" + std::to_string(i + 1);
        materials.push_back(std::move(material));
    }
    return materials;
}

}  // namespace zelvo::formats
