/*
 * Downloads model bytes or takes bytes already at hand, and passes them to prepare_model under one
 * byte limit. fetch checks the URL's scheme and host first. The HTTP client then re-checks every
 * redirect target and every connected address through the HostPolicy, and check_head checks the
 * status and the declared length before any body is read. Client exceptions become BridgeError
 * with status 413, 400 or 502. The file name comes from Content-Disposition, or else from the
 * request path.
 */
#include "importing/model_source.hpp"

#include "core/errors.hpp"
#include "importing/model_preparation.hpp"
#include "support/http_client.hpp"
#include "support/text.hpp"

#include <boost/url/parse.hpp>

#include <optional>

namespace zelvo::importing {
namespace {

constexpr std::string_view DOWNLOAD_TOO_LARGE = "Model download exceeds the configured size limit.";

// Every transport or status failure reports 502 with the detail appended to one fixed prefix.
[[noreturn]] void download_failed(std::string_view detail) {
    throw BridgeError("Failed to download model: " + std::string(detail), 502);
}

// Names the status code, the reason phrase and the URL that answered.
std::string status_failure(const http::HttpResponse& response) {
    // Only non-2xx statuses reach here, so anything below 300 is informational. Example: 404 with
    // reason "Not Found" from a URL gives "Client error '404 Not Found' for url '<that URL>'".
    const char* kind = response.status >= 500   ? "Server error"
                       : response.status >= 400 ? "Client error"
                       : response.status >= 300 ? "Redirect response"
                                                : "Informational response";
    std::string status = std::to_string(response.status);
    if (!response.reason.empty()) status += " " + response.reason;
    return std::string(kind) + " '" + status + "' for url '" + response.url + "'";
}

// A non-2xx status fails; so does a declared size above the limit, before the body is read.
void check_head(const http::HttpResponse& head, std::int64_t max_bytes) {
    if (head.status < 200 || head.status > 299) download_failed(status_failure(head));
    const std::optional<std::string> length = head.header("content-length");
    if (!length) return;
    std::int64_t declared = 0;
    // A length too large for int64 is still refused as oversize unless its text starts with '-',
    // which is let through here. Text that is not a decimal integer fails the download as 502.
    switch (text::parse_decimal_integer(*length, declared)) {
        case text::IntegerParse::ok:
            if (declared > max_bytes) throw BridgeError(std::string(DOWNLOAD_TOO_LARGE), 413);
            return;
        case text::IntegerParse::out_of_range:
            if (!text::strip(*length).starts_with('-')) throw BridgeError(std::string(DOWNLOAD_TOO_LARGE), 413);
            return;
        case text::IntegerParse::invalid:
            download_failed("invalid Content-Length header '" + *length + "'");
    }
}

}  // namespace

ModelSource::ModelSource(http::HttpClient& client, std::int64_t max_bytes, HostPolicy policy)
    : client_(client), max_bytes_(max_bytes), policy_(std::move(policy)) {}

std::string ModelSource::check_url(std::string_view url) const {
    const auto parsed = boost::urls::parse_uri(url);
    // Text that parse_uri rejects, or any scheme other than http and https, is refused with the
    // same message.
    if (!parsed || (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https)) {
        throw BridgeError("modelUrl must use http or https.");
    }
    // A URL without an authority checks an empty host.
    policy_.check_host(parsed->has_authority() ? parsed->host_address() : std::string());
    // _response_filename percent-decodes this encoded path when no Content-Disposition names the
    // file.
    return std::string(parsed->encoded_path());
}

boost::asio::awaitable<ModelFile> ModelSource::fetch(std::string url, ModelFormat preferred_format) const {
    const std::string requested_path = check_url(url);
    http::HttpRequest request;
    request.url = url;
    // A negative limit allows no body at all instead of wrapping to a huge size_t.
    request.max_body_bytes = max_bytes_ < 0 ? 0 : static_cast<std::size_t>(max_bytes_);
    // Each redirect target goes through the same scheme and host check as the first URL. Both
    // callbacks capture this, so the ModelSource must outlive the awaited send.
    request.check_redirect = [this](std::string_view target) { check_url(target); };
    request.allow_address = policy_.allow_address;
    request.on_head = [this](const http::HttpResponse& head) { check_head(head, max_bytes_); };

    http::HttpResponse response;
    try {
        response = co_await client_.send(request);
    } catch (const http::HttpBodyTooLarge&) {
        throw BridgeError(std::string(DOWNLOAD_TOO_LARGE), 413);
    } catch (const http::HttpAddressRefused&) {
        // The name passed, but it led to an address that is not public (a name for 127.0.0.1, say).
        throw BridgeError(std::string(PUBLIC_HOST_REQUIRED));
    } catch (const http::HttpTransportError& error) {
        download_failed(error.description());
    }
    // The preferred format is passed on as text, so downloads and uploaded bytes such as a "zip"
    // transfer take the same preparation path.
    const std::string file_name = _response_filename(response.header("content-disposition"), requested_path);
    co_return prepare(file_name, std::move(response.body), to_string(preferred_format));
}

ModelFile ModelSource::prepare(std::string_view file_name, FileContent data, std::string_view preferred_format) const {
    return prepare_model(file_name, std::move(data), preferred_format, max_bytes_);
}

}  // namespace zelvo::importing
