// The parts of the Open Cloud Assets exchange that need no network: the request JSON, which answers are
// worth retrying, and the reading of operation answers.
#pragma once

#include "core/models.hpp"
#include "support/http_message.hpp"
#include "support/json_text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo {

inline constexpr std::string_view ROBLOX_DASHBOARD_URL = "https://create.roblox.com";
inline constexpr std::string_view ASSETS_PATH = "/assets/v1/assets";
inline constexpr std::string_view OPERATIONS_PATH = "/assets/v1/operations";

inline constexpr int TRANSIENT_RETRIES = 4;  // so a request is sent at most 5 times (6 with a refresh)
inline constexpr double TRANSIENT_BACKOFF_SECONDS = 0.5;
// The longest one request waits in all between its attempts, however long Retry-After asks for.
inline constexpr double MAX_REQUEST_WAIT_SECONDS = 60.0;
inline constexpr std::size_t MAX_REQUEST_DISPLAY_NAME_CHARS = 50;

// The "request" part of an asset creation: assetType, displayName (first 50 code points), description
// and the creator as userId or groupId, on one line with \u escapes.
std::string asset_request_json(std::string_view asset_type, std::string_view display_name,
                               std::string_view description, const Creator& creator);

// A complete answer that should be sent again: a 5xx or 429, or any other failure status whose body is
// not JSON (a gateway's page) unless it declares a JSON content type.
bool is_transient_response(const http::HttpResponse& response);

// The wait before retry n (0-based): Retry-After seconds of a 429, else 0.5 x 2^n.
double retry_wait_seconds(const http::HttpResponse* response, int retry);

// The body of a 200/201 answer as a JSON object; throws RobloxApiError (502) otherwise.
Json roblox_json(std::string_view body);

// The text after the last "/" of the answer's `path` ("" when it is missing or neither a string nor a
// number).
std::string operation_id_from(const Json& data);

// Failed with Roblox's error text, processing until done, else completed with the asset ID and its
// Creator Dashboard link under `dashboard_url`; done without a string or number asset ID is failed.
OperationStatus parse_operation(std::string operation_id, const Json& data, std::string_view dashboard_url);

}  // namespace zelvo
