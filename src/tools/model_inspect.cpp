// zelvo-model-inspect FILE [--type fbx|glb|gltf|obj]: shows the meshes of a model file with their
// triangle counts and whether the bridge would accept it, as one JSON object on standard output.
#include "core/errors.hpp"
#include "core/models.hpp"
#include "formats/mesh_validation.hpp"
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

constexpr const char* USAGE = "usage: zelvo-model-inspect FILE [--type fbx|glb|gltf|obj]\n";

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
    const std::string type = arguments.type ? *arguments.type
                                            : text::ascii_lower(files::extension_of(
                                                  std::filesystem::path(arguments.file).filename().string()));
    const auto format = parse_model_format(type);
    if (!format) throw BridgeError("Unsupported model format: " + type);
    const auto content = files::read_file(arguments.file);
    if (!content) throw BridgeError("Cannot read " + arguments.file + ".");

    const auto counts = formats::mesh_triangle_counts(*format, *content);
    Json meshes = Json::array();
    for (const auto& mesh : counts) meshes.push_back({{"name", mesh.name}, {"triangles", mesh.triangles}});
    std::string limit = "ok";
    try {
        formats::check_triangle_limit(counts);
    } catch (const MeshLimitError& refusal) {
        limit = refusal.message();
    }
    return {{"format", to_string(*format)}, {"meshes", std::move(meshes)}, {"triangleLimit", limit}};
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
