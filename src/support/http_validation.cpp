/*
 * Reads typed values from a request's query and JSON body and records each problem as a
 * ValidationIssue with a kind, a location such as ["query", name], a message, the offending input
 * and an optional context. The query and body helpers add issues to a FieldErrors collector and
 * return nullopt or the default, so a handler can check every field and then call raise_if_any,
 * which throws one RequestValidationError carrying all of them. json_object_body throws at once,
 * because no field can be read without an object. The server's error handling turns that exception
 * into a 422 answer.
 */
#include "support/http_validation.hpp"

#include "support/text.hpp"

#include <array>

namespace zelvo::http {
namespace {

constexpr std::string_view FIELD_REQUIRED = "Field required";
constexpr std::string_view BOOL_PARSING = "Input should be a valid boolean, unable to interpret input";

// input defaults to null; the body helpers pass the whole body object instead.
ValidationIssue missing(Json loc, Json input = nullptr) {
    return {"missing", std::move(loc), std::string(FIELD_REQUIRED), std::move(input), nullptr};
}

// Builds a one-key context, e.g. single("ge", 0) gives {"ge": 0}.
Json single(std::string_view key, std::int64_t value) {
    Json ctx = Json::object();
    ctx[std::string(key)] = value;
    return ctx;
}

ValidationIssue below_min(Json loc, Json input, std::int64_t min) {
    return {"greater_than_equal", std::move(loc), "Input should be greater than or equal to " + std::to_string(min),
            std::move(input), single("ge", min)};
}

ValidationIssue above_max(Json loc, Json input, std::int64_t max) {
    return {"less_than_equal", std::move(loc), "Input should be less than or equal to " + std::to_string(max),
            std::move(input), single("le", max)};
}

// The offset where the JSON parser gave up, counted from 0 like the characters of the body.
std::size_t json_error_position(std::string_view body) {
    // Parses again only to learn where parsing stopped. e.byte is treated as counting from 1, so 1
    // becomes offset 0. A successful parse or another JSON exception gives 0.
    try {
        [[maybe_unused]] const Json parsed = Json::parse(body.begin(), body.end());
    } catch (const Json::parse_error& e) {
        return e.byte > 0 ? e.byte - 1 : 0;
    } catch (const Json::exception&) {
    }
    return 0;
}

bool is_json_content_type(std::string_view content_type) {
    // Drops parameters after ";", then trims and lowercases, e.g. "Application/Problem+JSON;
    // charset=utf-8" leaves the subtype "problem+json", which is accepted.
    const std::string media = text::ascii_lower(text::strip(content_type.substr(0, content_type.find(';'))));
    if (!media.starts_with("application/")) return false;
    // 12 is the length of "application/".
    const std::string_view subtype = std::string_view(media).substr(12);
    return subtype == "json" || subtype.ends_with("+json");
}

Json query_loc(std::string_view name) {
    return Json::array({"query", std::string(name)});
}

Json body_loc(std::string_view key) {
    return Json::array({"body", std::string(key)});
}

}  // namespace

void FieldErrors::add(ValidationIssue issue) {
    issues_.push_back(std::move(issue));
}

void FieldErrors::raise_if_any() const {
    if (!issues_.empty()) throw RequestValidationError(issues_);
}

std::optional<bool> parse_boolean_text(std::string_view text) {
    // Matches fixed words case-insensitively with no trimming, so "" or " true" gives nullopt.
    static constexpr std::array<std::string_view, 6> TRUE_WORDS = {"true", "t", "yes", "y", "on", "1"};
    static constexpr std::array<std::string_view, 6> FALSE_WORDS = {"false", "f", "no", "n", "off", "0"};
    for (std::string_view word : TRUE_WORDS) {
        if (text::ascii_iequals(text, word)) return true;
    }
    for (std::string_view word : FALSE_WORDS) {
        if (text::ascii_iequals(text, word)) return false;
    }
    return std::nullopt;
}

std::optional<bool> boolean_from_json(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) {
        const double number = value.get<double>();
        // Only exactly 0 or 1 map, so 1.0 gives true while 2 or 0.5 give nullopt.
        if (number == 0.0 || number == 1.0) return number == 1.0;
        return std::nullopt;
    }
    if (value.is_string()) return parse_boolean_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::int64_t> query_integer(const Request& request, std::string_view name,
                                          std::optional<std::int64_t> default_value, IntegerBounds bounds,
                                          FieldErrors& errors) {
    const std::optional<std::string_view> raw = request.query.get(name);
    if (!raw) {
        // An absent parameter is an error only when there is no default; otherwise the default
        // comes back with no issue.
        if (!default_value) errors.add(missing(query_loc(name)));
        return default_value;
    }
    // The raw text is echoed as a JSON string in any issue.
    const Json input = std::string(*raw);
    std::int64_t value = 0;
    switch (text::parse_decimal_integer(*raw, value)) {
        case text::IntegerParse::ok:
            break;
        case text::IntegerParse::invalid:
            errors.add({"int_parsing", query_loc(name),
                        "Input should be a valid integer, unable to parse string as an integer", input, nullptr});
            return std::nullopt;
        case text::IntegerParse::out_of_range: {
            // Too long for 64 bits, so beyond any bound on its side.
            const bool negative = text::strip(*raw).starts_with('-');
            if (negative && bounds.min) {
                errors.add(below_min(query_loc(name), input, *bounds.min));
            } else if (!negative && bounds.max) {
                errors.add(above_max(query_loc(name), input, *bounds.max));
            } else {
                errors.add({"int_parsing_size", query_loc(name),
                            "Unable to parse input string as an integer, exceeded maximum size", input, nullptr});
            }
            return std::nullopt;
        }
    }
    // Both bounds are inclusive: with min 1 and max 10, both 1 and 10 pass.
    if (bounds.min && value < *bounds.min) {
        errors.add(below_min(query_loc(name), input, *bounds.min));
        return std::nullopt;
    }
    if (bounds.max && value > *bounds.max) {
        errors.add(above_max(query_loc(name), input, *bounds.max));
        return std::nullopt;
    }
    return value;
}

std::optional<bool> query_boolean(const Request& request, std::string_view name, std::optional<bool> default_value,
                                  FieldErrors& errors) {
    const std::optional<std::string_view> raw = request.query.get(name);
    if (!raw) {
        if (!default_value) errors.add(missing(query_loc(name)));
        return default_value;
    }
    // A present but unreadable value does not fall back to the default; it yields nullopt and a
    // bool_parsing issue.
    const std::optional<bool> value = parse_boolean_text(*raw);
    if (!value) errors.add({"bool_parsing", query_loc(name), std::string(BOOL_PARSING), std::string(*raw), nullptr});
    return value;
}

Json json_object_body(const Request& request) {
    const Json body_only = Json::array({"body"});
    // An empty body is reported as missing at ["body"] before the content type is looked at.
    if (request.body.empty()) throw RequestValidationError({missing(body_only)});

    const std::optional<std::string_view> content_type = request.headers.get("content-type");
    Json value;
    // Without a content type the body is still parsed as JSON. With a non-JSON type the text
    // becomes a JSON string, which then fails the object check and is echoed as input.
    if (content_type && !is_json_content_type(*content_type)) {
        value = text::decode_utf8_lossy(request.body);
    } else {
        try {
            value = json_text::parse(request.body);
        } catch (const json_text::JsonParseError& e) {
            Json ctx = Json::object();
            ctx["error"] = text::decode_utf8_lossy(e.what());
            // The location is ["body", offset] and the input is an empty object; the parser's
            // message goes into ctx.
            throw RequestValidationError({{"json_invalid", Json::array({"body", json_error_position(request.body)}),
                                    "JSON decode error", Json::object(), std::move(ctx)}});
        }
    }
    // Arrays, strings, numbers and null are rejected here, so callers receive only objects.
    if (!value.is_object()) {
        throw RequestValidationError({{"model_attributes_type", body_only,
                                "Input should be a valid dictionary or object to extract fields from", std::move(value),
                                nullptr}});
    }
    return value;
}

std::optional<std::string> body_string(const Json& body, std::string_view key,
                                       std::optional<std::string> default_value, FieldErrors& errors) {
    const auto member = body.find(key);
    if (member == body.end()) {
        // A missing key's issue carries the whole body as input.
        if (!default_value) errors.add(missing(body_loc(key), body));
        return default_value;
    }
    if (!member->is_string()) {
        // There is no coercion: a number or boolean here is a string_type issue that echoes the
        // member.
        errors.add({"string_type", body_loc(key), "Input should be a valid string", *member, nullptr});
        return std::nullopt;
    }
    return member->get<std::string>();
}

std::optional<bool> body_boolean(const Json& body, std::string_view key, std::optional<bool> default_value,
                                 FieldErrors& errors) {
    const auto member = body.find(key);
    if (member == body.end()) {
        if (!default_value) errors.add(missing(body_loc(key), body));
        return default_value;
    }
    const std::optional<bool> value = boolean_from_json(*member);
    if (!value) {
        // Numbers and strings that do not map give bool_parsing; null, arrays and objects give
        // bool_type.
        if (member->is_number() || member->is_string()) {
            errors.add({"bool_parsing", body_loc(key), std::string(BOOL_PARSING), *member, nullptr});
        } else {
            errors.add({"bool_type", body_loc(key), "Input should be a valid boolean", *member, nullptr});
        }
    }
    return value;
}

}  // namespace zelvo::http
