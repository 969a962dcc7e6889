// The small records that cross subsystems: import requests, prepared models, images, creators and
// upload operations.
#pragma once

#include "support/json_text.hpp"
#include "support/mapped_file.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo {

enum class ModelFormat { fbx, glb, gltf, obj };
std::string_view to_string(ModelFormat format);
std::optional<ModelFormat> parse_model_format(std::string_view text);  // exact, case-sensitive

enum class JobState { processing, completed, failed };
std::string_view to_string(JobState state);

// The JSON body of an HTTP import request, validated.
struct ImportRequest {
    std::string model_url;  // normalised: lower-case scheme and host, no default port, path at least "/"
    ModelFormat format = ModelFormat::glb;
    std::string display_name = "Zelvo Model";
    std::string description = "Created with Zelvo AI";
    std::optional<std::string> creator_type;  // "user" or "group"
    std::optional<std::string> creator_id;    // ASCII digits

    // Validates a parsed body; throws RequestValidationError listing every failed field.
    static ImportRequest from_json(const Json& body);
};

// Image files that came in the same ZIP as the model, keyed by their path in the archive, archive order.
using Attachments = std::vector<std::pair<std::string, std::string>>;

struct ModelFile {
    std::string name;  // safe file name with the format's extension
    ModelFormat format;
    std::string content_type;
    FileContent content;  // in memory, or the staged copy's map for a model received over the DCC link
    Attachments attachments;
    std::optional<std::string> display_name;
};

struct ImageFile {
    std::string name;
    std::string content_type;
    std::string content;
};

struct Creator {
    std::string type;  // "user" or "group"
    std::string id;
    std::optional<std::string> username;
    std::string source = "request";  // "request", "environment", "oauth" or "roblox_studio"
};

struct OperationStatus {
    std::string operation_id;
    JobState status = JobState::processing;
    std::optional<std::string> asset_id;
    std::optional<std::string> asset_url;
    std::optional<std::string> error;

    // {"operationId", "status", "assetId", "assetUrl", "error"}; absent values are null.
    Json to_result() const;
};

}  // namespace zelvo
