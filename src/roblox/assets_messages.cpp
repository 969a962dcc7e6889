/*
 * Builds the asset-creation request text and reads Open Cloud answers without touching the
 * network. Callers decide retries with is_transient_response and space them with
 * retry_wait_seconds, turn success bodies into objects with roblox_json, take the operation ID
 * from the creation answer, then read each poll answer through parse_operation.
 */
#include "roblox/assets_messages.hpp"

#include "core/errors.hpp"
#include "roblox/json_members.hpp"
#include "support/text.hpp"

#include <cmath>

namespace zelvo {

std::string asset_request_json(std::string_view asset_type, std::string_view display_name,
                               std::string_view description, const Creator& creator) {
    Json creator_ref = Json::object();
    // Any creator type other than "user" is sent as groupId.
    creator_ref[creator.type == "user" ? "userId" : "groupId"] = creator.id;
    Json request = Json::object();
    request["assetType"] = asset_type;
    request["displayName"] = text::truncate_code_points(display_name, MAX_REQUEST_DISPLAY_NAME_CHARS);
    request["description"] = description;
    request["creationContext"] = Json{{"creator", std::move(creator_ref)}};
    return json_text::to_one_line_ascii(request);
}

bool is_transient_response(const http::HttpResponse& response) {
    if (response.status == 200 || response.status == 201) return false;
    // Roblox documents that clients retry 429 whatever its body.
    if (response.status >= 500 || response.status == 429) return true;
    // A failure body that declares JSON is taken as a real API error and is not retried; a body
    // that does not parse as JSON, such as a proxy's HTML page, is treated as transient.
    if (const auto type = response.header("Content-Type"); type && text::ascii_lower(*type).find("json") != std::string::npos)
        return false;
    return !parse_answer(response.body);
}

double retry_wait_seconds(const http::HttpResponse* response, int retry) {
    if (response != nullptr && response->status == 429) {
        std::int64_t seconds = 0;
        if (const auto given = response->header("Retry-After");
            given && text::parse_decimal_integer(*given, seconds) == text::IntegerParse::ok && seconds >= 0)
            return static_cast<double>(seconds);
    }
    // Example: retries 0, 1, 2 and 3 wait 0.5, 1, 2 and 4 seconds; a 429 with a missing,
    // unparsable or negative Retry-After also falls back to this.
    return TRANSIENT_BACKOFF_SECONDS * std::ldexp(1.0, retry);
}

Json roblox_json(std::string_view body) {
    auto data = parse_answer(body);
    if (!data) throw RobloxApiError("Roblox API returned invalid JSON.", 502);
    if (!data->is_object()) throw RobloxApiError("Roblox API returned an unexpected response.", 502);
    return std::move(*data);
}

std::string operation_id_from(const Json& data) {
    const std::string path = member_identifier_or_empty(data, "path");
    const std::size_t slash = path.rfind('/');
    // Example: a path of "operations/abc" yields "abc", and a path without a slash is returned
    // whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

OperationStatus parse_operation(std::string operation_id, const Json& data, std::string_view dashboard_url) {
    OperationStatus status;
    status.operation_id = std::move(operation_id);
    // An error object takes precedence over done, so a failed operation is reported even when done
    // is also set.
    if (const Json* error = member(data, "error"); error != nullptr && error->is_object()) {
        status.status = JobState::failed;
        status.error = member_text_if_true(*error, "message").value_or("Roblox asset processing failed.");
        return status;
    }
    const Json* done = member(data, "done");
    // Until done is truthy, the status keeps its default-constructed state with no error or asset.
    if (done == nullptr || !json_text::truthy(*done)) return status;

    const Json* response = member(data, "response");
    const std::string asset_id =
        response != nullptr && response->is_object() ? member_identifier_or_empty(*response, "assetId") : std::string();
    if (asset_id.empty()) {
        status.status = JobState::failed;
        status.error = "Upload completed without an asset ID.";
        return status;
    }
    status.status = JobState::completed;
    status.asset_url = std::string(dashboard_url) + "/dashboard/creations/store/" + asset_id + "/configure";
    status.asset_id = asset_id;
    return status;
}

}  // namespace zelvo
