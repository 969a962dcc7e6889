/*
 * Builds the request and response values a route works with: header lists matched
 * case-insensitively, query parameters where the last pair wins, and response bodies made of an
 * owned string followed by shared parts. make_request cuts the target at the first "?" and passes
 * the rest to parse_query, which decodes each name and value through percent_decode. json_response
 * and detail_response are the common way to build JSON answers; detail_response wraps a message as
 * {"detail": ...}.
 */
#include "support/http_request.hpp"

#include "support/text.hpp"

#include <algorithm>
#include <stdexcept>

namespace zelvo::http {
namespace {

// Returns 0–15 for a hex digit in either case. It returns -1 for anything else, so percent_decode
// can keep a "%" without two valid digits as literal text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    // Removing and then adding puts the one new field at the end of the list, not where the old
    // field stood.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    // Drops every field with a matching name, not only the first, and keeps the rest in order.
    std::erase_if(fields_, [&](const Field& field) { return text::ascii_iequals(field.first, name); });
}

// The scan runs in arrival order, so the first value sent wins. The returned view points into
// fields_ and goes stale after any add, set or remove.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const Field& field : fields_) {
        if (text::ascii_iequals(field.first, name)) return field.second;
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const Field& field : fields_) {
        if (text::ascii_iequals(field.first, name)) values.emplace_back(field.second);
    }
    return values;
}

std::size_t Headers::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        fields_.begin(), fields_.end(), [&](const Field& field) { return text::ascii_iequals(field.first, name); }));
}

void QueryParams::add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> QueryParams::get(std::string_view name) const {
    // Names compare exactly here, case included, unlike headers. The reverse search makes the last
    // pair win, so "a=1&a=2" gives "2".
    const auto last = std::find_if(items_.rbegin(), items_.rend(), [&](const Param& p) { return p.first == name; });
    if (last == items_.rend()) return std::nullopt;
    return last->second;
}

std::string percent_decode(std::string_view text) {
    // Escapes are decoded to raw bytes first so that a multi-byte character split over several escapes
    // comes out whole; the lossy UTF-8 pass then repairs whatever is not UTF-8.
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Requires at least two characters after the "%", so "50%" and a trailing "%4" stay
        // literal. The subtraction cannot wrap because i < size.
        if (text[i] == '%' && text.size() - i > 2) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // Two hex digits give one raw byte, e.g. "%C3%A9" pushes 0xC3 then 0xA9, which the
                // UTF-8 pass then reads as one character.
                bytes.push_back(static_cast<char>(high * 16 + low));
                // Skips the two digits; the loop's ++i then moves past the escape.
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return text::decode_utf8_lossy(bytes);
}

QueryParams parse_query(std::string_view query) {
    const auto decode = [](std::string_view component) {
        std::string spaced(component);
        // "+" becomes a space before percent-decoding, so an encoded "%2B" still comes out as a
        // literal "+".
        std::replace(spaced.begin(), spaced.end(), '+', ' ');
        return percent_decode(spaced);
    };
    QueryParams params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // With no "&" left, the whole remainder is consumed, which ends the loop after this piece.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pieces, e.g. from "a=1&&b=2" or a trailing "&", add nothing.
        if (piece.empty()) continue;
        // Only the first "=" splits, so "a=b=c" gives the name "a" and the value "b=c".
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            params.add(decode(piece), "");
        } else {
            params.add(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
        }
    }
    return params;
}

const std::string& Request::path_param(std::string_view name) const {
    for (const auto& [key, value] : path_params) {
        // The first pair with that exact name wins. The reference stays valid only as long as the
        // request and its path_params vector.
        if (key == name) return value;
    }
    throw std::out_of_range("no path parameter named " + std::string(name));
}

Request make_request(std::string method, std::string target) {
    Request request;
    request.method = std::move(method);
    const std::size_t question = target.find('?');
    // substr with npos keeps the whole target when there is no "?". The path stays encoded; the
    // router decodes it segment by segment.
    request.path = target.substr(0, question);
    // "/x?" passes an empty string, which parse_query turns into no parameters.
    if (question != std::string::npos) request.query = parse_query(std::string_view(target).substr(question + 1));
    // The target is moved only after both substr calls and parse_query have read it.
    request.target = std::move(target);
    return request;
}

std::size_t Response::body_size() const {
    std::size_t size = body.size();
    for (const auto& part : body_parts) size += part->size();
    return size;
}

std::string Response::body_text() const {
    std::string text;
    // Reserving the exact total means the concatenation below allocates once.
    text.reserve(body_size());
    text += body;
    for (const auto& part : body_parts) text += *part;
    return text;
}

Response json_response(const Json& value, int status) {
    Response response;
    response.status = status;
    response.headers.add("content-type", std::string(JSON_CONTENT_TYPE));
    response.body = json_text::to_wire(value);
    return response;
}

Response detail_response(int status, std::string_view detail) {
    Json body = Json::object();
    body["detail"] = std::string(detail);
    return json_response(body, status);
}

}  // namespace zelvo::http
