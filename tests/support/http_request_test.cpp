/*
 * Tests the request-side helpers: percent decoding, query parsing into QueryParams, splitting a
 * target with make_request, case-insensitive Headers, boolean parsing from text and from JSON, and
 * JSON body validation. Validation failures come out as RequestValidationError issues made of
 * type, loc, msg, input and ctx. with_body builds a POST for a given body, and issues_of collects
 * whatever json_object_body raises, so the table tests can compare single issues field by field.
 */
#include "support/http_request.hpp"
#include "support/http_validation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvo::http {
namespace {

// Escapes are decoded to bytes first, and the result is then repaired as UTF-8. Each invalid or
// truncated sequence becomes U+FFFD: "%E2%82" gives one replacement and "%C0%80" gives two.
// Malformed escapes are copied literally, "%%41" keeps the first '%' and decodes the rest, and '+'
// stays '+' here.
TEST(PercentDecode, KeepsMalformedEscapesAndRepairsUtf8) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"a%20b", "a b"},
        {"%e2%82%ac", "\xE2\x82\xAC"},       // escapes of one character decode together
        {"%E2%82", "\xEF\xBF\xBD"},          // a truncated sequence becomes one U+FFFD
        {"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%zz%4", "%zz%4"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"a+b", "a+b"},
        {"\xFF", "\xEF\xBF\xBD"},             // raw bytes that are not UTF-8 are repaired too
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(ParseQuery, DecodesPairsAndTheLastRepeatWins) {
    // "&&" yields no pair, and "flag" without '=' gets an empty value. '+' decodes to a space, and
    // escaped '=' and '&' survive inside keys and values. items() keeps every pair in order, while
    // get() returns the last one.
    const QueryParams params = parse_query("error=access+denied&&blank=&flag&a%3Db=c%26d&x=1&x=2");
    const std::vector<QueryParams::Param> expected = {
        {"error", "access denied"}, {"blank", ""}, {"flag", ""}, {"a=b", "c&d"}, {"x", "1"}, {"x", "2"}};
    EXPECT_EQ(params.items(), expected);
    EXPECT_EQ(params.get("x"), "2");
    EXPECT_EQ(params.get("blank"), "");
    EXPECT_EQ(params.get("missing"), std::nullopt);
}

TEST(MakeRequest, SplitsPathFromQuery) {
    // The target is split at the '?': the path keeps its text, and the query is parsed with
    // parse_query's rules.
    const Request request = make_request("GET", "/oauth/callback?error=access+denied&code=a%2Bb");
    EXPECT_EQ(request.path, "/oauth/callback");
    EXPECT_EQ(request.query.get("error"), "access denied");
    EXPECT_EQ(request.query.get("code"), "a+b");
    EXPECT_EQ(make_request("GET", "/status").query.items().size(), 0u);
}

TEST(Headers, CaseInsensitiveAndMultiValued) {
    // add() appends and get() returns the first value by case-insensitive name. set() leaves
    // exactly one entry, and remove() deletes every matching entry.
    Headers headers;
    headers.add("Origin", "https://a.example");
    headers.add("origin", "https://b.example");
    headers.add("Content-Type", "text/plain");
    EXPECT_EQ(headers.count("ORIGIN"), 2u);
    EXPECT_EQ(headers.get("origin"), "https://a.example");
    EXPECT_EQ(headers.get_all("Origin"), (std::vector<std::string_view>{"https://a.example", "https://b.example"}));
    headers.set("content-type", "application/json");
    EXPECT_EQ(headers.count("Content-Type"), 1u);
    EXPECT_EQ(headers.get("CONTENT-TYPE"), "application/json");
    headers.remove("Origin");
    EXPECT_EQ(headers.get("origin"), std::nullopt);
}

TEST(BooleanText, AcceptsTheWordPairsOnly) {
    // Only these fixed words and digits match, with case ignored.
    for (std::string_view yes : {"true", "TRUE", "t", "Yes", "y", "on", "1"}) EXPECT_EQ(parse_boolean_text(yes), true) << yes;
    for (std::string_view no : {"false", "F", "no", "N", "off", "0"}) EXPECT_EQ(parse_boolean_text(no), false) << no;
    // Nothing is trimmed, so surrounding spaces, other digits, prefixes, longer words and other
    // strings give nullopt rather than false.
    for (std::string_view bad : {"", " true", "true ", "2", "yess", "tru", "0.0", "\xC4\xB1"}) {
        EXPECT_EQ(parse_boolean_text(bad), std::nullopt) << bad;
    }
}

// Numbers count only when they equal exactly 0 or 1, as integers or floats. Strings follow the
// text rules, and null, arrays and objects give nullopt.
TEST(BooleanJson, BooleansZeroOneAndTheWords) {
    const struct {
        Json value;
        std::optional<bool> expected;
    } cases[] = {
        {true, true}, {false, false}, {0, false}, {1, true}, {1.0, true}, {0.0, false}, {"yes", true},
        {"off", false}, {nullptr, std::nullopt}, {2, std::nullopt}, {0.5, std::nullopt}, {"maybe", std::nullopt},
        {Json::array(), std::nullopt}, {Json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(boolean_from_json(c.value), c.expected) << c.value.dump();
}

// By default the request has no Content-Type at all, which json_object_body still reads as JSON.
Request with_body(std::string body, std::optional<std::string> content_type = std::nullopt) {
    Request request = make_request("POST", "/complete");
    request.body = std::move(body);
    if (content_type) request.headers.add("Content-Type", *content_type);
    return request;
}

// Returns an empty vector when the body is accepted, so a test can assert the exact issue count.
std::vector<ValidationIssue> issues_of(const Request& request) {
    try {
        json_object_body(request);
    } catch (const RequestValidationError& e) {
        return e.issues();
    }
    return {};
}

// An empty body is "missing" with a null input. A parse failure is "json_invalid" with loc
// ["body", byte offset]: offset 1 for "{x", 0 for a leading BOM (which is not skipped) and 3 for
// trailing " x". Valid JSON that is not an object, or any body sent under a non-JSON type, is
// "model_attributes_type" with the parsed value or the raw text as input.
TEST(JsonObjectBody, RefusesWhatIsNotAJsonObject) {
    const struct {
        Request request;
        std::string type;
        Json loc;
        Json input;
    } cases[] = {
        {with_body(""), "missing", Json::array({"body"}), nullptr},
        {with_body("{x"), "json_invalid", Json::array({"body", 1}), Json::object()},
        {with_body("\xEF\xBB\xBF{}"), "json_invalid", Json::array({"body", 0}), Json::object()},
        {with_body("{} x"), "json_invalid", Json::array({"body", 3}), Json::object()},
        {with_body("[1]"), "model_attributes_type", Json::array({"body"}), Json::array({1})},
        {with_body(R"({"success": true})", "text/plain"), "model_attributes_type", Json::array({"body"}),
         R"({"success": true})"},
    };
    for (const auto& c : cases) {
        const auto issues = issues_of(c.request);
        ASSERT_EQ(issues.size(), 1u) << c.request.body;
        EXPECT_EQ(issues[0].type, c.type) << c.request.body;
        EXPECT_EQ(issues[0].loc, c.loc) << c.request.body;
        EXPECT_EQ(issues[0].input, c.input) << c.request.body;
    }
    const auto invalid = issues_of(with_body("{x"));
    EXPECT_EQ(invalid[0].msg, "JSON decode error");
    EXPECT_TRUE(invalid[0].ctx.contains("error"));
}

TEST(JsonObjectBody, ReadsJsonMediaTypes) {
    for (std::optional<std::string> type : std::vector<std::optional<std::string>>{
             std::nullopt, "application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json"}) {
        // The media type compares case-insensitively, parameters such as charset are ignored, and
        // a "+json" suffix is accepted.
        EXPECT_EQ(json_object_body(with_body(R"({"a": 1})", type)), Json({{"a", 1}})) << type.value_or("none");
    }
}

// Every read shares one FieldErrors. A failed read returns nullopt and appends an error, and
// raise_if_any throws once, listing the errors in call order. An absent member falls back to its
// default if one is given and is "missing" otherwise. A null boolean is bool_type, a number other
// than 0 or 1 is bool_parsing, and a number for a string is string_type.
TEST(BodyMembers, TypesDefaultsAndMissing) {
    const Json body = Json::parse(R"({"success": "yes", "flag": null, "count": 2, "name": 5, "text": "hi"})");
    FieldErrors errors;
    EXPECT_EQ(body_boolean(body, "success", std::nullopt, errors), true);
    EXPECT_EQ(body_string(body, "text", std::nullopt, errors), "hi");
    EXPECT_EQ(body_string(body, "message", "", errors), "");
    EXPECT_TRUE(errors.empty());

    EXPECT_EQ(body_boolean(body, "flag", std::nullopt, errors), std::nullopt);
    EXPECT_EQ(body_boolean(body, "count", std::nullopt, errors), std::nullopt);
    EXPECT_EQ(body_string(body, "name", "", errors), std::nullopt);
    EXPECT_EQ(body_boolean(body, "absent", std::nullopt, errors), std::nullopt);
    try {
        errors.raise_if_any();
        FAIL() << "expected a validation error";
    } catch (const RequestValidationError& e) {
        const Json detail = e.body()["detail"];
        ASSERT_EQ(detail.size(), 4u);
        EXPECT_EQ(detail[0], Json::parse(R"({"type": "bool_type", "loc": ["body", "flag"],
                                             "msg": "Input should be a valid boolean", "input": null})"));
        EXPECT_EQ(detail[1]["type"], "bool_parsing");
        EXPECT_EQ(detail[1]["input"], 2);
        EXPECT_EQ(detail[2], Json::parse(R"({"type": "string_type", "loc": ["body", "name"],
                                             "msg": "Input should be a valid string", "input": 5})"));
        EXPECT_EQ(detail[3]["type"], "missing");
        EXPECT_EQ(detail[3]["input"], body);  // a missing member names the whole body
    }
}

}  // namespace
}  // namespace zelvo::http
