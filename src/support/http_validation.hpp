// Typed readers of query parameters and JSON bodies for the local HTTP API; their failures are
// RequestValidationError, which the server answers with 422.
#pragma once

#include "support/http_request.hpp"
#include "support/json_text.hpp"
#include "support/validation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::http {

// Collects the failures of several fields so that one answer names them all.
class FieldErrors {
public:
    void add(ValidationIssue issue);
    bool empty() const noexcept { return issues_.empty(); }
    // Throws RequestValidationError when anything was collected.
    void raise_if_any() const;

private:
    std::vector<ValidationIssue> issues_;
};

// "true/false", "t/f", "yes/no", "y/n", "on/off", "1/0", ASCII case-insensitive, nothing around them.
std::optional<bool> parse_boolean_text(std::string_view text);

// A JSON boolean, the numbers 0 and 1 (1.0 too) or a string parse_boolean_text accepts.
std::optional<bool> boolean_from_json(const Json& value);

struct IntegerBounds {
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
};

// Query readers: the parsed value, or nullopt after recording the failure in `errors`. A missing
// parameter takes `default_value`; without one it is a "missing" failure.
// Integers: white space around, one optional sign, ASCII digits; then the bounds.
std::optional<std::int64_t> query_integer(const Request& request, std::string_view name,
                                          std::optional<std::int64_t> default_value, IntegerBounds bounds,
                                          FieldErrors& errors);
std::optional<bool> query_boolean(const Request& request, std::string_view name, std::optional<bool> default_value,
                                  FieldErrors& errors);

// The JSON object body. Throws RequestValidationError at once for an empty body ("missing"), a body that is
// not JSON ("json_invalid" at its position) or a value that is not an object. A body declared with a
// Content-Type other than JSON is not read as JSON, so it fails as "not an object".
Json json_object_body(const Request& request);

// Body member readers, same contract as the query readers. Strings must be JSON strings. A missing
// member reports the whole body as its input.
std::optional<std::string> body_string(const Json& body, std::string_view key,
                                       std::optional<std::string> default_value, FieldErrors& errors);
std::optional<bool> body_boolean(const Json& body, std::string_view key, std::optional<bool> default_value,
                                 FieldErrors& errors);

}  // namespace zelvo::http
