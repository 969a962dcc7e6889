// zelvo-model-inspect FILE [--type fbx|glb|gltf|obj|zip] [--clips]: prepares a model file as a DCC
// transfer of that type would be prepared (ZIP archives unpacked, the same names), then shows its meshes
// with their triangle counts and whether the bridge would accept it, its materials with their images,
// the notices texture preparation would record and a summary of its animation clips, as one JSON object
// on standard output. With --clips it prints only the clips, exactly as the Studio job carries them.
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/models.hpp"
#include "formats/fbx_animations.hpp"
#include "formats/fbx_materials.hpp"
#include "formats/glb_animations.hpp"
#include "formats/glb_materials.hpp"
#include "formats/mesh_validation.hpp"
#include "importing/model_preparation.hpp"
#include "roblox/texture_limits.hpp"
#include "support/files.hpp"
#include "support/json_text.hpp"
#include "support/numbers.hpp"
#include "support/text.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Printed to standard error when the arguments do not parse; main then exits with status 2 before
// reading any file.
constexpr const char* USAGE = "usage: zelvo-model-inspect FILE [--type fbx|glb|gltf|obj|zip] [--clips]\n";

// The type stays unset unless --type was given, and prepared_model then falls back to the file's
// extension.
struct Arguments {
    std::string file;
    std::optional<std::string> type;
    bool clips_only = false;
};

// Each option is accepted at most once and exactly one positional FILE is required. A repeated
// option, an unknown dash argument, a second file, or a trailing "--type" with no value all give
// nullopt. For example, "a.fbx --type" fails the i + 1 < argc test, and since "--type" starts with
// "-" it falls to the refusing branch.
std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    bool have_file = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Once a type is set, a second "--type" skips this branch and, starting with "-", ends in
        // the refusal below.
        if (arg == "--type" && i + 1 < argc && !arguments.type) {
            arguments.type = argv[++i];
        } else if (arg == "--clips" && !arguments.clips_only) {
            arguments.clips_only = true;
        } else if (!arg.starts_with("-") && !have_file) {
            arguments.file = arg;
            have_file = true;
        } else {
            return std::nullopt;
        }
    }
    // Options alone, without a file, are a usage error as well.
    if (!have_file) return std::nullopt;
    return arguments;
}

// An explicit --type is passed on as typed, while a derived type is the lowercased extension. The
// byte limit comes from the same environment settings a real transfer reads, so a file too large
// there is refused here too.
zelvo::ModelFile prepared_model(const Arguments& arguments) {
    using namespace zelvo;
    // Only the last path component is given to the preparation, so the directories in FILE never
    // appear in the model's names.
    const std::string file_name = std::filesystem::path(arguments.file).filename().string();
    const std::string type = arguments.type ? *arguments.type : text::ascii_lower(files::extension_of(file_name));
    auto content = files::read_file(arguments.file);
    // This reaches main's catch, which prints {"error": ...} on standard output and exits with 1.
    if (!content) throw BridgeError("Cannot read " + arguments.file + ".");
    return importing::prepare_model(file_name, std::move(*content), type, Settings::from_env().max_download_bytes);
}

// What the import reads besides the meshes, or the failure that would end it there.
struct Extraction {
    // Left empty for formats the import reads no materials from, and for a failure in the material
    // extraction itself.
    std::vector<zelvo::formats::PbrMaterial> materials;
    std::vector<zelvo::formats::AnimationClip> clips;
    // Starts as an empty array, so the report shows [] rather than null when extraction fails or
    // yields no materials.
    zelvo::Json texture_notices = zelvo::Json::array();
    // The message of the first BridgeError. Whatever was filled before it stays in the other
    // fields.
    std::optional<std::string> error;
};

// Declared ahead because extract() calls it before its definition.
zelvo::Json texture_notices(const std::vector<zelvo::formats::PbrMaterial>& materials);

// Materials first, then clips, for the models the import reads them from; then texture preparation.
Extraction extract(const zelvo::ModelFile& model) {
    using namespace zelvo;
    Extraction extraction;
    try {
        // A glb-format model whose content does not begin with the "glTF" bytes, like OBJ and any
        // other format, gets no materials or clips. Those fall through with empty vectors and no
        // error.
        if (model.format == ModelFormat::glb && model.content.starts_with("glTF")) {
            extraction.materials = formats::extract_materials(model.content);
            extraction.clips = formats::extract_animations(model.content);
        } else if (model.format == ModelFormat::fbx) {
            extraction.materials = formats::extract_fbx_materials(model.content, model.attachments);
            extraction.clips = formats::extract_fbx_animations(model.content);
        }
        // Runs only after both extractions succeeded. A limit failure here keeps the materials and
        // clips but leaves the notices as the empty array.
        extraction.texture_notices = texture_notices(extraction.materials);
    } catch (const BridgeError& failure) {
        extraction.error = failure.message();
    }
    return extraction;
}

// Width and height are null when texture_dimensions yields no size, and "bytes" is the extracted
// image's size, before any preparation.
zelvo::Json material_json(const zelvo::formats::PbrMaterial& material) {
    using namespace zelvo;
    Json textures = Json::object();
    for (const auto& [kind, image] : material.textures()) {
        const auto size = texture_dimensions(*image);
        textures[std::string(kind)] = {{"name", image->name},
                                       {"contentType", image->content_type},
                                       {"width", size ? Json(size->width) : Json()},
                                       {"height", size ? Json(size->height) : Json()},
                                       {"bytes", image->content.size()}};
    }
    // Each binding ties the material to a mesh part index and the target names it applies to.
    Json bindings = Json::array();
    for (const auto& binding : material.bindings)
        bindings.push_back({{"meshPartIndex", binding.mesh_part_index}, {"targetNames", binding.target_names}});
    return {{"name", material.name}, {"alphaMode", material.alpha_mode}, {"textures", std::move(textures)},
            {"bindings", std::move(bindings)}};
}

// What texture preparation records before an upload: each texture checked against the size limit as
// extracted, prepared, checked again; the notices in that order. A limit failure ends it as it would
// end the import.
zelvo::Json texture_notices(const std::vector<zelvo::formats::PbrMaterial>& materials) {
    using namespace zelvo;
    Json notices = Json::array();
    for (const auto& material : materials) {
        const auto textures = material.textures();
        // Every texture of a material is checked as extracted before any of them is prepared, so
        // one oversized raw texture throws before that material yields any notice.
        for (const auto& [kind, image] : textures) ensure_texture_upload_limit(image->content.size(), "Texture \"" + image->name + "\"");
        for (const auto& [kind, image] : textures) {
            const std::string what = "Texture \"" + image->name + "\"";
            // Preparation may change the bytes, which is why the prepared image's size is checked
            // again on the next line.
            const PreparedTexture prepared = prepare_texture_for_upload(*image, what);
            ensure_texture_upload_limit(prepared.image.content.size(), what);
            // Only textures whose preparation produced a notice add one, in material order and
            // then texture order.
            if (prepared.notice) notices.push_back(*prepared.notice);
        }
    }
    return notices;
}

// Bones and keyframes are reported only as counts, not as their data.
zelvo::Json clip_summary(const zelvo::formats::AnimationClip& clip) {
    return {{"name", clip.name},         {"source", clip.source},
            {"duration", clip.duration}, {"looped", clip.looped},
            {"boneCount", clip.bones.size()}, {"keyframeCount", clip.keyframes.size()},
            {"warnings", clip.warnings}};
}

// Serializes with the same append_clip_json the job uses. The buffer holds only "[" before the
// first clip, so commas go only before the second and later clips: two clips give "[A,B]" and none
// gives "[]".
std::string clips_text(const std::vector<zelvo::formats::AnimationClip>& clips) {
    std::string out = "[";
    for (const auto& clip : clips) {
        if (out.size() > 1) out.push_back(',');
        zelvo::formats::append_clip_json(out, clip);
    }
    return out + "]";
}

zelvo::Json inspect(const zelvo::ModelFile& model, const Extraction& extraction) {
    using namespace zelvo;
    Json attachments = Json::array();
    for (const auto& [path, bytes] : model.attachments) attachments.push_back({{"path", path}, {"size", bytes.size()}});
    // Triangle counts come straight from the content and do not depend on whether extraction
    // failed.
    const auto counts = formats::mesh_triangle_counts(model.format, model.content);
    Json meshes = Json::array();
    for (const auto& mesh : counts) {
        // A claimed count beyond 64 bits is shown as its figure.
        const Json triangles = mesh.triangles <= std::numeric_limits<std::uint64_t>::max()
                                   ? Json(static_cast<std::uint64_t>(mesh.triangles))
                                   : Json(numbers::with_thousands(mesh.triangles));
        meshes.push_back({{"name", mesh.name}, {"triangles", triangles}});
    }
    // Stays "ok" unless check_triangle_limit throws a MeshLimitError, whose message then takes its
    // place. Other exceptions go up to main.
    std::string limit = "ok";
    try {
        formats::check_triangle_limit(counts);
    } catch (const MeshLimitError& refusal) {
        limit = refusal.message();
    }
    Json materials = Json::array();
    for (const auto& material : extraction.materials) materials.push_back(material_json(material));
    Json animations = Json::array();
    for (const auto& clip : extraction.clips) animations.push_back(clip_summary(clip));
    // A missing display name shows as an empty string and a missing extraction error as null, so
    // every key is always present.
    return {{"format", to_string(model.format)}, {"name", model.name},
            {"displayName", model.display_name.value_or("")}, {"attachments", std::move(attachments)},
            {"meshes", std::move(meshes)}, {"triangleLimit", limit}, {"materials", std::move(materials)},
            {"textureNotices", extraction.texture_notices}, {"animations", std::move(animations)},
            {"extractionError", extraction.error ? Json(*extraction.error) : Json()}};
}

}  // namespace

// Exit statuses are 2 for bad arguments, 1 for any failure and 0 for a printed report. Failures
// are written to standard output as JSON, not to standard error.
int main(int argc, char** argv) {
    const auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::cerr << USAGE;
        return 2;
    }
    try {
        const zelvo::ModelFile model = prepared_model(*arguments);
        const Extraction extraction = extract(model);
        if (arguments->clips_only) {
            // With --clips a failed extraction is an error with status 1. The full report instead
            // prints what it has along with extractionError.
            if (extraction.error) throw zelvo::BridgeError(*extraction.error);
            std::cout << clips_text(extraction.clips) << '\n';
        } else {
            std::cout << zelvo::json_text::to_pretty(inspect(model, extraction)) << '\n';
        }
        return 0;
    } catch (const std::exception& error) {
        std::cout << zelvo::json_text::to_pretty({{"error", error.what()}}) << '\n';
        return 1;
    }
}
