// HTTP message pieces without an event loop: responses and their heads, transport failures, redirect
// rules, and the form-encoded and multipart bodies the bridge sends.
#pragma once

#include "support/request_body.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::http {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpResponse {
    int status = 0;
    std::string reason;               // the reason phrase of the status line, possibly empty
    std::vector<HttpHeader> headers;  // in the order received, raw bytes
    std::string body;
    std::string url;                  // the URL that answered, after redirects

    // Every value of the named header (ASCII case-insensitive) joined by ", "; nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
};

enum class TransportFailure {
    ConnectError,
    ConnectTimeout,
    ReadError,
    ReadTimeout,
    WriteError,
    WriteTimeout,
    RemoteProtocolError,
    TooManyRedirects,
    UnsupportedProtocol,
    InvalidURL,
    ClientClosed,
};

// The short CamelCase name of a failure kind ("ReadTimeout").
std::string_view kind_name(TransportFailure kind);

// The exchange with the server failed before a complete response arrived.
class HttpTransportError : public std::runtime_error {
public:
    HttpTransportError(TransportFailure kind, std::string description);

    TransportFailure kind() const noexcept { return kind_; }
    std::string_view kind_name() const noexcept { return http::kind_name(kind_); }
    const std::string& description() const noexcept { return description_; }

private:
    TransportFailure kind_;
    std::string description_;
};

// Reads a response head line by line (each line as received, with or without its CR LF). Interim
// 1xx heads are skipped; obsolete line folding joins the folded value with one space.
class ResponseHeadReader {
public:
    static constexpr std::size_t MAX_HEAD_BYTES = 256 * 1024;

    // True once the line ended the head of a final (status >= 200) response. Throws HttpTransportError
    // (RemoteProtocolError) on a malformed status line or a head above MAX_HEAD_BYTES.
    bool feed(std::string_view line);

    // Status, reason and headers of the head read so far.
    const HttpResponse& head() const noexcept { return head_; }
    HttpResponse& head() noexcept { return head_; }

private:
    HttpResponse head_;
    std::size_t bytes_ = 0;
};

inline constexpr int MAX_REDIRECTS = 20;

// A 301, 302, 303, 307 or 308 answer that carries a Location header.
bool is_redirect(const HttpResponse& response);

// The absolute URL a Location header points to, resolved against the URL that answered. Characters
// that may not stand in a URL (spaces, controls, non-ASCII bytes) are percent-encoded first, as
// browsers do. Any scheme resolves (the caller refuses what it cannot follow); throws
// HttpTransportError (RemoteProtocolError) when no URL results or an http(s) one has no host.
std::string resolve_redirect(std::string_view base_url, std::string_view location);

// An absolute http or https URL with a host.
bool is_http_url(std::string_view url);

// The method of the follow-up request: 303 and 302 become GET, 301 turns POST into GET, as browsers do.
std::string redirect_method(int status, std::string_view method);

// Same scheme, host and effective port; false when either URL does not parse.
bool same_origin(std::string_view a, std::string_view b);

// application/x-www-form-urlencoded: ASCII letters, digits and "_.-~" stay, a space becomes "+", every
// other byte "%XX" in upper case; pairs joined by "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

struct MultipartPart {
    std::string_view name;
    std::optional<std::string_view> filename;
    std::string_view content_type;  // empty: no Content-Type line
    BodyPart data;
};

struct MultipartBody {
    // The framing texts and each part's data, in the order they go out; the data is not copied.
    std::vector<BodyPart> parts;
    std::string content_type;  // "multipart/form-data; boundary=..."
};

// A multipart/form-data body with a random 32-hex-digit boundary.
MultipartBody build_multipart(const std::vector<MultipartPart>& parts);

}  // namespace zelvo::http
