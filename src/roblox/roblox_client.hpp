// The Roblox Open Cloud Assets API for the signed-in user: Model and Image creation and the state of
// the operations they start, with one token refresh after a 401 and back-off over transient faults.
#pragma once

#include "core/config.hpp"
#include "core/models.hpp"
#include "roblox/assets_messages.hpp"
#include "support/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

namespace zelvo {

class TokenProvider;

inline constexpr const char* IMAGE_DESCRIPTION = "PBR texture uploaded by Zelvo Roblox Bridge";

// Used from the event loop; calls may run concurrently and share nothing but the collaborators.
class RobloxAssetsClient {
public:
    // Waits between attempts without blocking the loop; tests pass their own.
    using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::duration<double>)>;
    static boost::asio::awaitable<void> sleep_on_loop(std::chrono::duration<double> wait);

    // The triangle check, which reads the whole model, runs on `worker`.
    RobloxAssetsClient(http::HttpClient& http, TokenProvider& tokens, boost::asio::any_io_executor worker,
                       std::string api_url = std::string("https://") + ROBLOX_OPEN_CLOUD_HOST,
                       std::string dashboard_url = std::string(ROBLOX_DASHBOARD_URL), Sleep sleep = sleep_on_loop);

    // Checks the upload size (413) and the triangle limit (MeshLimitError) before anything is sent.
    boost::asio::awaitable<OperationStatus> create_model(const ModelFile& model, std::string display_name,
                                                         std::string description, Creator creator);
    // Checks the per-texture size (413) before anything is sent.
    boost::asio::awaitable<OperationStatus> create_image(const ImageFile& image, std::string display_name,
                                                         Creator creator);
    boost::asio::awaitable<OperationStatus> get_operation(std::string operation_id);

private:
    using Attempt = std::variant<http::HttpResponse, http::HttpTransportError>;

    boost::asio::awaitable<OperationStatus> create(std::string_view asset_type, const std::string& display_name,
                                                   std::string_view description, const Creator& creator,
                                                   std::string_view file_name, std::string_view content_type,
                                                   http::BodyPart content, std::string context,
                                                   const char* missing_operation_message);
    // One Roblox call: token, one refresh after a 401, back-off over transient answers, error mapping.
    boost::asio::awaitable<http::HttpResponse> request(http::HttpRequest outgoing, std::string context);
    // One attempt; an answer over the body limit ends the request with a RobloxApiError naming `context`.
    boost::asio::awaitable<Attempt> send(const http::HttpRequest& request, const std::string& context);

    http::HttpClient& http_;
    TokenProvider& tokens_;
    boost::asio::any_io_executor worker_;
    std::string api_url_;
    std::string dashboard_url_;
    Sleep sleep_;
};

}  // namespace zelvo
