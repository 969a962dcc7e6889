// What the local HTTP server hands to a route and takes back: request, response, headers, query.
#pragma once

#include "support/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::http {

// Header fields in arrival order; names compare ASCII case-insensitively and may repeat.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string name, std::string value);
    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    // The first value of the name; nullopt when absent.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    std::size_t count(std::string_view name) const;

    const std::vector<Field>& fields() const noexcept { return fields_; }

private:
    std::vector<Field> fields_;
};

// Decoded query parameters in order. A repeated name keeps every pair; lookups take the last one.
class QueryParams {
public:
    using Param = std::pair<std::string, std::string>;

    void add(std::string name, std::string value);
    std::optional<std::string_view> get(std::string_view name) const;
    const std::vector<Param>& items() const noexcept { return items_; }

private:
    std::vector<Param> items_;
};

// "%" followed by two hex digits decodes; any other "%" stays as it is. Runs of decoded bytes are read
// as UTF-8, one U+FFFD per ill-formed part, so the result is always valid UTF-8.
std::string percent_decode(std::string_view text);

// Splits at "&" (empty pieces skipped), then at the first "="; a piece without "=" has the value "".
// In names and values "+" is a space, then percent_decode applies.
QueryParams parse_query(std::string_view query);

struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the raw request target
    std::string path;    // the target up to "?", not decoded
    QueryParams query;
    Headers headers;
    std::string body;
    std::string peer_address;  // "127.0.0.1", "::1"
    // Values of the route pattern's {name} segments, percent-decoded; filled by the router.
    std::vector<std::pair<std::string, std::string>> path_params;

    // The value of a {name} segment of the matched route; throws std::out_of_range for other names.
    const std::string& path_param(std::string_view name) const;
};

// Splits a raw target into path and decoded query.
Request make_request(std::string method, std::string target);

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // Text that follows `body` on the wire, part after part. The parts are immutable and may be shared
    // with other answers (a Studio job's cached JSON, tens of megabytes): the server sends them as they
    // are, without copying them into the answer.
    std::vector<std::shared_ptr<const std::string>> body_parts;

    // The length of `body` and every part: the Content-Length.
    std::size_t body_size() const;
    // The whole body as one text. It copies every part; for checks and small answers.
    std::string body_text() const;
};

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// A JSON answer in the compact wire form.
Response json_response(const Json& value, int status = 200);
// {"detail": detail}
Response detail_response(int status, std::string_view detail);

}  // namespace zelvo::http
