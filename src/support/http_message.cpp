/*
 * Parses response heads line by line, resolves and vets redirect targets, and encodes form and
 * multipart request bodies. ResponseHeadReader::feed builds its head_ across calls and reports
 * malformed input through protocol_error as a RemoteProtocolError. is_http_url, same_origin and
 * resolve_redirect share the rule, in parse_http_url and is_web_scheme, that a followable URL is
 * http or https with a host. build_multipart draws its boundary from OpenSSL's random source and
 * interleaves framing texts with each part's data.
 */
#include "support/http_message.hpp"

#include "support/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/rand.h>

#include <array>
#include <charconv>

namespace zelvo::http {
namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// Writes the high nibble then the low one in upper-case hex, so byte 0x0A becomes "%0A".
void append_percent_escape(std::string& out, unsigned char c) {
    out += '%';
    out += HEX_DIGITS[c >> 4];
    out += HEX_DIGITS[c & 0xF];
}

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

[[noreturn]] void protocol_error(std::string description) {
    throw HttpTransportError(TransportFailure::RemoteProtocolError, std::move(description));
}

// "HTTP/1.1 404 Not Found" -> status and reason; the reason may be missing.
void read_status_line(std::string_view line, HttpResponse& head) {
    // The status is read from the text after the first space, so the protocol token itself is not
    // checked.
    const auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    int status = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), status);
    // Exactly three digits must be read, followed by a space or the line's end, and the value must
    // be at least 100. "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/1.1 2000" fails
    // because the fourth character is not a space.
    if (ec != std::errc{} || end != rest.data() + 3 || (rest.size() > 3 && rest[3] != ' ') || status < 100) {
        protocol_error("Malformed status line in the response.");
    }
    head.status = status;
    head.reason = rest.size() > 4 ? std::string(trim_blanks(rest.substr(4))) : std::string{};
    // Clearing the headers lets a final head that follows an interim 1xx head start without the
    // interim head's headers.
    head.headers.clear();
}

bool is_web_scheme(const boost::urls::url_view& url) {
    return url.scheme_id() == boost::urls::scheme::http || url.scheme_id() == boost::urls::scheme::https;
}

// The url_view points into the caller's string, so that string must outlive the result.
std::optional<boost::urls::url_view> parse_http_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !is_web_scheme(*parsed) || parsed->encoded_host().empty()) return std::nullopt;
    return *parsed;
}

std::uint16_t effective_port(const boost::urls::url_view& url) {
    if (url.has_port()) return url.port_number();
    return url.scheme_id() == boost::urls::scheme::https ? 443 : 80;
}

// Quotes and backslashes escaped and control characters (but ESC) percent-encoded, as browsers do
// for multipart names.
std::string quoted_form_param(std::string_view value) {
    std::string out = "\"";
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // A double quote becomes "%22", not a backslash escape, so a"b is written as "a%22b".
        if (c == '"') {
            out += "%22";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 && c != 0x1B) {
            append_percent_escape(out, c);
        } else {
            out += ch;
        }
    }
    return out + '"';
}

}  // namespace

// Two headers "Vary: a" and "vary: b" give "a, b"; std::nullopt only when no header name matches.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& h : headers) {
        if (!text::ascii_iequals(h.name, name)) continue;
        if (joined) {
            *joined += ", ";
            *joined += h.value;
        } else {
            joined = h.value;
        }
    }
    return joined;
}

std::string_view kind_name(TransportFailure kind) {
    switch (kind) {
        case TransportFailure::ConnectError: return "ConnectError";
        case TransportFailure::ConnectTimeout: return "ConnectTimeout";
        case TransportFailure::ReadError: return "ReadError";
        case TransportFailure::ReadTimeout: return "ReadTimeout";
        case TransportFailure::WriteError: return "WriteError";
        case TransportFailure::WriteTimeout: return "WriteTimeout";
        case TransportFailure::RemoteProtocolError: return "RemoteProtocolError";
        case TransportFailure::TooManyRedirects: return "TooManyRedirects";
        case TransportFailure::UnsupportedProtocol: return "UnsupportedProtocol";
        case TransportFailure::InvalidURL: return "InvalidURL";
        case TransportFailure::ClientClosed: return "ClientClosed";
    }
    // Reached only by a value outside the named enumerators.
    return "TransportError";
}

// what() reads "ReadTimeout: reset by peer", or just "ReadTimeout" when the description is empty.
HttpTransportError::HttpTransportError(TransportFailure kind, std::string description)
    : std::runtime_error(std::string(http::kind_name(kind)) + (description.empty() ? "" : ": " + description)),
      kind_(kind),
      description_(std::move(description)) {}

bool ResponseHeadReader::feed(std::string_view raw_line) {
    // The limit counts raw bytes, line ends included, over every head fed so far, interim 1xx
    // heads too.
    bytes_ += raw_line.size();
    if (bytes_ > MAX_HEAD_BYTES) protocol_error("Response headers exceed 256 KiB.");
    const std::string_view line = trim_line_end(raw_line);
    if (line.starts_with("HTTP/")) {
        read_status_line(line, head_);
        return false;
    }
    // Any line other than a status line is refused while no status is held: at the start, and
    // after an interim head has ended.
    if (head_.status == 0) protocol_error("Response does not start with a status line.");
    // Traced: "HTTP/1.1 100 Continue", "" returns false and resets the status; "HTTP/1.1 200 OK",
    // "Content-Length: 5", "" then returns true on the blank line.
    if (line.empty()) {
        if (head_.status >= 200) return true;
        head_.status = 0;  // an interim 1xx head: the real one follows
        return false;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        if (head_.headers.empty()) protocol_error("Response header continues no header.");
        head_.headers.back().value += ' ';
        head_.headers.back().value += trim_blanks(line);
        return false;
    }
    const auto colon = line.find(':');
    // A line with no colon, or one that starts with a colon, is dropped without an error.
    if (colon != std::string_view::npos && colon > 0) {
        head_.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
    }
    return false;
}

bool is_redirect(const HttpResponse& response) {
    switch (response.status) {
        case 301: case 302: case 303: case 307: case 308: return response.header("Location").has_value();
        default: return false;
    }
}

bool is_http_url(std::string_view url) {
    return parse_http_url(url).has_value();
}

std::string resolve_redirect(std::string_view base_url, std::string_view location) {
    std::string escaped;
    for (const char ch : trim_blanks(location)) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes at or below space, at or above DEL, and the listed punctuation are escaped before
        // parsing, so "/a b" becomes "/a%20b".
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
            append_percent_escape(escaped, c);
        } else {
            escaped += ch;
        }
    }
    const auto base = boost::urls::parse_uri(base_url);
    const auto reference = boost::urls::parse_uri_reference(escaped);
    boost::urls::url target;
    // Any absolute target resolves here, so the redirect hook can refuse a scheme in its own words; the
    // client refuses what is not http(s) after the hook.
    if (!base || !reference || !boost::urls::resolve(*base, *reference, target) ||
        (is_web_scheme(target) && target.encoded_host().empty())) {
        protocol_error("Invalid URL in location header: " + std::string(location));
    }
    return std::string(target.buffer());
}

std::string redirect_method(int status, std::string_view method) {
    // Traced: 302 POST gives GET, 302 HEAD stays HEAD, 301 PUT stays PUT, and 307 or 308 keep
    // every method.
    if ((status == 303 || status == 302) && method != "HEAD") return "GET";
    if (status == 301 && method == "POST") return "GET";
    return std::string(method);
}

bool same_origin(std::string_view a, std::string_view b) {
    const auto x = parse_http_url(a);
    const auto y = parse_http_url(b);
    // Hosts compare in their encoded form, ASCII case-insensitively, so "Example.com" matches
    // "example.com".
    return x && y && x->scheme_id() == y->scheme_id() && text::ascii_iequals(x->encoded_host(), y->encoded_host()) &&
           effective_port(*x) == effective_port(*y);
}

// Traced: {{"a b", "x&y"}} gives "a+b=x%26y"; an empty list gives an empty string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    const auto encode = [&out](std::string_view value) {
        for (const char ch : value) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~') {
                out += ch;
            } else if (c == ' ') {
                out += '+';
            } else {
                append_percent_escape(out, c);
            }
        }
    };
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        encode(key);
        out += '=';
        encode(value);
    }
    return out;
}

MultipartBody build_multipart(const std::vector<MultipartPart>& parts) {
    // Sixteen random bytes become 32 lowercase hex digits; if the random source fails, the
    // function throws instead of using a predictable boundary.
    std::array<unsigned char, 16> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw std::runtime_error("The secure random source failed.");
    }
    std::string boundary;
    for (const unsigned char c : random) {
        boundary += "0123456789abcdef"[c >> 4];
        boundary += "0123456789abcdef"[c & 0xF];
    }
    MultipartBody result;
    std::string framing;  // the text since the last part's data
    for (const auto& part : parts) {
        // Each part is preceded by the delimiter line, its Content-Disposition line, an optional
        // Content-Type line and a blank line, all collected into one framing text.
        framing += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted_form_param(part.name);
        if (part.filename) framing += "; filename=" + quoted_form_param(*part.filename);
        framing += "\r\n";
        if (!part.content_type.empty()) {
            framing += "Content-Type: ";
            framing += part.content_type;
            framing += "\r\n";
        }
        framing += "\r\n";
        // The moved-from framing string gets a known value again just below.
        result.parts.emplace_back(std::make_shared<const std::string>(std::move(framing)));
        result.parts.push_back(part.data);
        // The CR LF that ends a part's data starts the next framing text, ahead of the next
        // delimiter or the closing one.
        framing = "\r\n";
    }
    framing += "--" + boundary + "--\r\n";
    // The closing delimiter makes parts hold 2n+1 entries for n inputs; with no inputs it is the
    // only entry, "--boundary--\r\n".
    result.parts.emplace_back(std::make_shared<const std::string>(std::move(framing)));
    result.content_type = "multipart/form-data; boundary=" + boundary;
    return result;
}

}  // namespace zelvo::http
