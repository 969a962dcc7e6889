// The shared model corpus and its reference values, read in place.
#pragma once

#include "support/files.hpp"
#include "support/json_text.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::testing {

inline std::filesystem::path corpus_path(std::string_view name) {
    return std::filesystem::path(ZELVO_CORPUS_DIR) / name;
}

inline std::string corpus_file(std::string_view name) {
    auto content = files::read_file(corpus_path(name));
    if (!content) throw std::runtime_error("missing corpus file " + std::string(name));
    return std::move(*content);
}

// reference.json: "files" maps each corpus file name to the values independent tools computed.
inline const Json& corpus_reference() {
    static const Json reference = json_text::parse(corpus_file("reference.json"));
    return reference;
}

// The corpus files whose reference "format" is `format` ("glb", "gltf", "fbx-binary", "fbx-ascii", "obj").
inline std::vector<std::string> corpus_files_of(std::string_view format) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : corpus_reference().at("files").items())
        if (entry.at("format") == format) names.push_back(name);
    return names;
}

}  // namespace zelvo::testing
