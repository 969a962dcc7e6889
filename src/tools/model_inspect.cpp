// zelvo-model-inspect FILE [--type fbx|glb|gltf|obj|zip]: prepares a model file as a DCC transfer of that
// type would be prepared (ZIP archives unpacked, the same names), then shows its meshes with their
// triangle counts and whether the bridge would accept it, as one JSON object on standard output.
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/models.hpp"
#include "formats/mesh_validation.hpp"
#include "importing/model_preparation.hpp"
#include "support/files.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* USAGE = "usage: zelvo-model-inspect FILE [--type fbx|glb|gltf|obj|zip]\n";

struct Arguments {
    std::string file;
    std::optional<std::string> type;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    bool have_file = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--type" && i + 1 < argc && !arguments.type) {
            arguments.type = argv[++i];
        } else if (!arg.starts_with("-") && !have_file) {
            arguments.file = arg;
            have_file = true;
        } else {
            return std::nullopt;
        }
    }
    if (!have_file) return std::nullopt;
    return arguments;
}

zelvo::Json inspect(const Arguments& arguments) {
    using namespace zelvo;
    const std::string file_name = std::filesystem::path(arguments.file).filename().string();
    const std::string type = arguments.type ? *arguments.type : text::ascii_lower(files::extension_of(file_name));
    auto content = files::read_file(arguments.file);
    if (!content) throw BridgeError("Cannot read " + arguments.file + ".");
    const ModelFile model =
        importing::prepare_model(file_name, std::move(*content), type, Settings::from_env().max_download_bytes);

    Json attachments = Json::array();
    for (const auto& [path, bytes] : model.attachments) attachments.push_back({{"path", path}, {"size", bytes.size()}});
    const auto counts = formats::mesh_triangle_counts(model.format, model.content);
    Json meshes = Json::array();
    for (const auto& mesh : counts) meshes.push_back({{"name", mesh.name}, {"triangles", mesh.triangles}});
    std::string limit = "ok";
    try {
        formats::check_triangle_limit(counts);
    } catch (const MeshLimitError& refusal) {
        limit = refusal.message();
    }
    return {{"format", to_string(model.format)}, {"name", model.name},
            {"displayName", model.display_name.value_or("")}, {"attachments", std::move(attachments)},
            {"meshes", std::move(meshes)}, {"triangleLimit", limit}};
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::cerr << USAGE;
        return 2;
    }
    try {
        std::cout << zelvo::json_text::to_pretty(inspect(*arguments)) << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cout << zelvo::json_text::to_pretty({{"error", error.what()}}) << '\n';
        return 1;
    }
}
