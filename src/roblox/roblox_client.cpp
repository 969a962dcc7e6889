/*
 * Sends asset-creation and operation-status calls to the Roblox Open Cloud Assets API and turns
 * the answers into OperationStatus values. create_model and create_image check sizes locally, then
 * both pass through create, which frames a multipart body and hands it to request; get_operation
 * builds its request directly. request attaches a bearer token, resends once with a refreshed
 * token after a 401, backs off over transient answers within a total wait budget, and maps
 * whatever is left to RobloxApiError. send turns each attempt into either a response or a
 * transport error, so request decides on retries without catching exceptions.
 */
#include "roblox/roblox_client.hpp"

#include "core/errors.hpp"
#include "formats/mesh_validation.hpp"
#include "roblox/texture_limits.hpp"
#include "roblox/token_provider.hpp"
#include "roblox/upstream_detail.hpp"
#include "support/text.hpp"
#include "support/worker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>

namespace zelvo {
namespace asio = boost::asio;
namespace {

// Cap on the characters of Roblox's response body quoted in error messages.
constexpr std::size_t ROBLOX_DETAIL_CHARS = 500;
// Attempt count shown in the "failed after N attempts" messages: the first send plus every
// transient retry.
const std::string ATTEMPTS = std::to_string(TRANSIENT_RETRIES + 1);

// Builds the kind name, then the stripped description if there is one; an empty read-error
// description gets a fixed explanation so the message still says what happened.
std::string transport_text(const http::HttpTransportError& failure) {
    std::string description(text::strip(failure.description()));
    if (description.empty() && failure.kind() == http::TransportFailure::ReadError)
        description = "connection closed while reading the Roblox response";
    return std::string(failure.kind_name()) + (description.empty() ? "" : ": " + description);
}

std::string quoted(std::string_view kind, std::string_view name) {
    return std::string(kind) + " \"" + std::string(name) + "\"";
}

}  // namespace

// Default Sleep: suspends only this coroutine on a steady timer bound to its own executor, so
// other work on the loop keeps running.
asio::awaitable<void> RobloxAssetsClient::sleep_on_loop(std::chrono::duration<double> wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    co_await timer.async_wait(asio::use_awaitable);
}

RobloxAssetsClient::RobloxAssetsClient(http::HttpClient& http, TokenProvider& tokens, asio::any_io_executor worker,
                                       std::string api_url, std::string dashboard_url, Sleep sleep)
    : http_(http),
      tokens_(tokens),
      worker_(std::move(worker)),
      api_url_(std::move(api_url)),
      dashboard_url_(std::move(dashboard_url)),
      sleep_(std::move(sleep)) {
    while (!api_url_.empty() && api_url_.back() == '/') api_url_.pop_back();
}

asio::awaitable<OperationStatus> RobloxAssetsClient::create_model(const ModelFile& model, std::string display_name,
                                                                  std::string description, Creator creator) {
    // The cheap size check runs on the loop; the triangle check reads the whole model and runs on
    // worker_. Either one throws before a token is fetched or anything is sent.
    _ensure_within_upload_limit(model.content.size(), quoted("Model", display_name));
    // Captured by reference: this coroutine stays suspended here until the check ends, so model
    // outlives the lambda.
    co_await on_worker(worker_, [&model] { formats::validate_mesh_triangle_limit(model); });
    // The bytes go in as a view, not a copy; the caller's model must stay alive until the upload
    // finishes.
    co_return co_await create("Model", display_name, description, creator, model.name, model.content_type,
                              std::string_view(model.content), quoted("Model", display_name) + " upload",
                              "Roblox did not return an operation ID.");
}

asio::awaitable<OperationStatus> RobloxAssetsClient::create_image(const ImageFile& image, std::string display_name,
                                                                  Creator creator) {
    // Textures are held to the per-texture limit rather than the model request limit.
    ensure_texture_upload_limit(image.content.size(), quoted("Texture", display_name));
    std::string dimensions;
    // Dimensions only decorate the error context, as in " (2048x1024)"; an unreadable header
    // leaves them out.
    if (const auto size = texture_dimensions(image))
        dimensions = " (" + std::to_string(size->width) + "x" + std::to_string(size->height) + ")";
    co_return co_await create("Image", display_name, IMAGE_DESCRIPTION, creator, image.name, image.content_type,
                              std::string_view(image.content), quoted("Texture", image.name) + dimensions + " upload",
                              "Roblox did not return an image operation ID.");
}

asio::awaitable<OperationStatus> RobloxAssetsClient::get_operation(std::string operation_id) {
    http::HttpRequest outgoing;
    // The ID is percent-encoded with only unreserved characters left as they are, so a "/" or "?"
    // in it cannot change the path or add a query.
    outgoing.url = api_url_ + std::string(OPERATIONS_PATH) + "/" + boost::urls::encode(operation_id, boost::urls::unreserved_chars);
    const http::HttpResponse response =
        co_await request(std::move(outgoing), quoted("Roblox operation", operation_id) + " status request");
    co_return parse_operation(std::move(operation_id), roblox_json(response.body), dashboard_url_);
}

asio::awaitable<OperationStatus> RobloxAssetsClient::create(std::string_view asset_type, const std::string& display_name,
                                                            std::string_view description, const Creator& creator,
                                                            std::string_view file_name, std::string_view content_type,
                                                            http::BodyPart content, std::string context,
                                                            const char* missing_operation_message) {
    // request_json must outlive every attempt, because the multipart part holds only a view of it.
    const std::string request_json = asset_request_json(asset_type, display_name, description, creator);
    // Framed once; every attempt reads the same parts again, the file's bytes straight from where they lie.
    http::MultipartBody multipart = http::build_multipart({
        {.name = "request", .filename = std::nullopt, .content_type = "application/json",
         .data = std::string_view(request_json)},
        {.name = "fileContent", .filename = file_name, .content_type = content_type, .data = std::move(content)},
    });
    http::HttpRequest outgoing;
    outgoing.method = "POST";
    outgoing.url = api_url_ + std::string(ASSETS_PATH);
    // The multipart content type carries the boundary the parts were framed with, so it must come
    // from this same build_multipart call.
    outgoing.headers.push_back({"Content-Type", std::move(multipart.content_type)});
    outgoing.body_parts = std::move(multipart.parts);

    const http::HttpResponse response = co_await request(std::move(outgoing), std::move(context));
    const Json data = roblox_json(response.body);
    std::string operation_id = operation_id_from(data);
    // A successful answer without an operation ID is reported as a gateway failure (502) with the
    // caller's message, since there is nothing to poll.
    if (operation_id.empty()) throw RobloxApiError(missing_operation_message, 502);
    co_return parse_operation(std::move(operation_id), data, dashboard_url_);
}

asio::awaitable<RobloxAssetsClient::Attempt> RobloxAssetsClient::send(const http::HttpRequest& request,
                                                                       const std::string& context) {
    // Transport errors become values that request can retry; any other exception from the HTTP
    // client except HttpBodyTooLarge passes up unchanged.
    try {
        co_return Attempt(co_await http_.send(request));
    } catch (const http::HttpTransportError& failure) {
        co_return Attempt(failure);
    } catch (const http::HttpBodyTooLarge& too_large) {
        // The same answer would come again: it is final, not transient.
        throw RobloxApiError(context + " failed: " + too_large.what(), 502);
    }
}

asio::awaitable<http::HttpResponse> RobloxAssetsClient::request(http::HttpRequest outgoing, std::string context) {
    const std::string token = co_await tokens_.get();
    outgoing.headers.push_back({"Authorization", "Bearer " + token});
    // Index of the Authorization header, kept so that a refreshed token replaces its value in
    // place instead of adding a second header.
    const std::size_t authorization = outgoing.headers.size() - 1;
    Attempt result = co_await send(outgoing, context);

    // Only a 401 answer, not a transport failure, leads to the single refresh and resend; a second
    // 401 is not refreshed again.
    if (const auto* response = std::get_if<http::HttpResponse>(&result); response && response->status == 401) {
        std::string refreshed;
        try {
            refreshed = co_await tokens_.force_refresh();
        } catch (const BridgeError&) {
            // Any BridgeError from the refresh, including a refusal that has already signed the
            // user out, becomes a 401 asking the user to sign in again.
            throw RobloxApiError("Roblox rejected the access token and it could not be refreshed. Sign in again.", 401);
        }
        outgoing.headers[authorization].value = "Bearer " + refreshed;
        result = co_await send(outgoing, context);
    }

    // A transport failure always counts as transient; a response counts when is_transient_response
    // says so.
    const auto transient = [](const Attempt& attempt) {
        const auto* response = std::get_if<http::HttpResponse>(&attempt);
        return response == nullptr || is_transient_response(*response);
    };
    // waited sums the sleeps actually taken. Each wait is capped by what remains of
    // MAX_REQUEST_WAIT_SECONDS, so the loop also ends once the budget is spent; with a 10 s budget
    // and 4 s waits, the sleeps would be 4, 4, then 2.
    double waited = 0.0;
    for (int retry = 0; retry < TRANSIENT_RETRIES && transient(result) && waited < MAX_REQUEST_WAIT_SECONDS; ++retry) {
        const double wait = std::min(retry_wait_seconds(std::get_if<http::HttpResponse>(&result), retry),
                                     MAX_REQUEST_WAIT_SECONDS - waited);
        co_await sleep_(std::chrono::duration<double>(wait));
        waited += wait;
        result = co_await send(outgoing, context);
    }

    // Retries are spent and the last attempt still failed in transport: reported as 502 with that
    // failure's kind and description.
    if (const auto* failure = std::get_if<http::HttpTransportError>(&result))
        throw RobloxApiError(context + " failed after " + ATTEMPTS + " attempts: " + transport_text(*failure), 502);
    http::HttpResponse& response = std::get<http::HttpResponse>(result);
    // Both 200 and 201 count as success; every other status throws.
    if (response.status != 200 && response.status != 201) {
        const std::string status = std::to_string(response.status);
        const std::string detail = upstream_detail(response, ROBLOX_DETAIL_CHARS);
        // A rate limit is Roblox's own answer even though it was worth retrying.
        if (transient(result) && response.status != 429)
            throw RobloxApiError(context + " failed after " + ATTEMPTS + " attempts: Roblox gateway returned HTTP " +
                                     status + ": " + detail,
                                 502);
        // Roblox's refusals of the request pass through; a failure under any other status is the gateway's.
        const bool refused = response.status >= 400 && response.status < 500;
        // A 403 keeps its status; a 3xx or a 5xx not judged transient becomes 502.
        throw RobloxApiError("Roblox API returned HTTP " + status + ": " + detail, refused ? response.status : 502);
    }
    co_return std::move(response);
}

}  // namespace zelvo
