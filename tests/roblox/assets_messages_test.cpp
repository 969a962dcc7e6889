/*
 * Tests the helpers for Roblox asset API messages. They build the one-line JSON request for an
 * asset, decide which HTTP answers count as transient, work out how long to wait before a retry,
 * parse bodies that must be JSON objects, and read the ID and state of an upload operation. The
 * answer and creator helpers build inputs field by field, so each case sets only what the code
 * under test reads.
 */
#include "roblox/assets_messages.hpp"
#include "roblox/expect_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo {
namespace {

// Sets only status, body and headers; every other response field keeps its default.
http::HttpResponse answer(int status, std::string body, std::vector<http::HttpHeader> headers = {}) {
    http::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
}

Creator creator(std::string type, std::string id) {
    Creator c;
    c.type = std::move(type);
    c.id = std::move(id);
    return c;
}

TEST(AssetRequestJson, OneLineWithTheCreatorAsText) {
    const Creator user = creator("user", "123");
    EXPECT_EQ(asset_request_json("Model", "Zelvo Model", "Created with Zelvo AI", user),
              R"({"assetType": "Model", "displayName": "Zelvo Model", "description": "Created with Zelvo AI", )"
              R"("creationContext": {"creator": {"userId": "123"}}})");
    const Creator group = creator("group", "0042");
    EXPECT_EQ(asset_request_json("Image", "Zoë 😀/\"", "PBR", group),
              R"({"assetType": "Image", "displayName": "Zo\u00eb \ud83d\ude00/\"", "description": "PBR", )"
              R"("creationContext": {"creator": {"groupId": "0042"}}})");
}

// The cut counts code points, not bytes. Each emoji is 4 UTF-8 bytes, so 60 of them are cut to the
// first 50, which is 200 bytes, and no character is split. Sixty ASCII letters are cut to 50.
TEST(AssetRequestJson, DisplayNameCutToFiftyCodePoints) {
    std::string emoji;
    for (int i = 0; i < 60; ++i) emoji += "😀";
    const Json request = Json::parse(asset_request_json("Model", emoji, "", creator("user", "1")));
    EXPECT_EQ(request["displayName"], emoji.substr(0, 50 * 4));
    const Json sixty = Json::parse(asset_request_json("Model", std::string(60, 'n'), "", creator("user", "1")));
    EXPECT_EQ(sixty["displayName"], std::string(50, 'n'));
}

// The cases set these rules. A 2xx answer is never transient, even with an HTML body. 500, 503 and
// 429 are always transient. For 4xx, a JSON body or a JSON content type makes it final: the header
// name and value match in any letter case, and a UTF-8 BOM before "{}" still counts as JSON. An
// HTML or plain text body, or an empty 404, is transient.
TEST(TransientAnswers, FiveHundredsAndRateLimitsAndPagesThatAreNotJson) {
    struct Case {
        http::HttpResponse response;
        bool transient;
    };
    const Case cases[] = {
        {answer(200, "<html>"), false},
        {answer(201, ""), false},
        {answer(500, R"({"code": "INTERNAL"})", {{"Content-Type", "application/json"}}), true},
        {answer(503, ""), true},
        {answer(429, R"({"code": "RESOURCE_EXHAUSTED"})", {{"Content-Type", "application/json"}}), true},
        {answer(400, R"({"code": "INVALID_ARGUMENT"})"), false},
        {answer(400, "<html>Bad gateway</html>", {{"Content-Type", "text/html"}}), true},
        {answer(400, "<html>", {{"content-type", "Application/Problem+JSON"}}), false},
        {answer(404, ""), true},
        {answer(401, "\xEF\xBB\xBF{}"), false},
        {answer(403, "Forbidden"), true},
    };
    for (const auto& [response, transient] : cases)
        EXPECT_EQ(is_transient_response(response), transient) << response.status << " " << response.body;
}

// Back-off is 0.5 doubled per attempt: attempt 0 gives 0.5, 1 gives 1.0, 2 gives 2.0 and 3 gives
// 4.0. Retry-After is read only on a 429, so a 503 asking for 9 still waits 1.0. Only whole
// non-negative seconds are taken, with spaces trimmed, up to 3600. A negative number, a fraction,
// a date or empty text falls back to the back-off.
TEST(RetryWaits, BackOffDoublesAndRetryAfterRulesRateLimits) {
    EXPECT_EQ(retry_wait_seconds(nullptr, 0), 0.5);
    EXPECT_EQ(retry_wait_seconds(nullptr, 3), 4.0);
    const http::HttpResponse gateway = answer(503, "", {{"Retry-After", "9"}});
    EXPECT_EQ(retry_wait_seconds(&gateway, 1), 1.0);
    struct Case {
        const char* retry_after;
        double wait;
    };
    const Case cases[] = {{"2", 2.0}, {" 0 ", 0.0}, {"60", 60.0}, {"3600", 3600.0}, {"-1", 2.0},
                          {"1.5", 2.0}, {"Wed, 21 Oct 2015 07:28:00 GMT", 2.0}, {"", 2.0}};
    for (const auto& [retry_after, wait] : cases) {
        const http::HttpResponse limited = answer(429, "", {{"Retry-After", retry_after}});
        EXPECT_EQ(retry_wait_seconds(&limited, 2), wait) << retry_after;
    }
    const http::HttpResponse bare = answer(429, "");
    EXPECT_EQ(retry_wait_seconds(&bare, 2), 2.0);
}

// A leading UTF-8 BOM is skipped before parsing. Text that does not parse raises "invalid JSON".
// Valid JSON that is not an object, such as an array or null, raises "unexpected response". Both
// come with status 502.
TEST(RobloxJson, ObjectsOnly) {
    EXPECT_EQ(roblox_json("\xEF\xBB\xBF{\"a\": 1}")["a"], 1);
    testing::expect_error<RobloxApiError>([] { roblox_json("<html>"); }, "Roblox API returned invalid JSON.", 502);
    testing::expect_error<RobloxApiError>([] { roblox_json(""); }, "Roblox API returned invalid JSON.", 502);
    testing::expect_error<RobloxApiError>([] { roblox_json("[1]"); }, "Roblox API returned an unexpected response.", 502);
    testing::expect_error<RobloxApiError>([] { roblox_json("null"); }, "Roblox API returned an unexpected response.", 502);
}

// The operation ID is the text after the last slash, so "operations/" yields an empty ID. A number
// path is turned into its decimal text.
TEST(OperationId, TextAfterTheLastSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"path": "operations/abc-123"})", "abc-123"},
        {R"({"path": "abc"})", "abc"},
        {R"({"path": "operations/"})", ""},
        {R"({"path": 17})", "17"},
        // Only strings and numbers are paths: anything else is no operation to follow.
        {R"({"path": null})", ""},
        {R"({"path": true})", ""},
        {R"({"path": {"id": "operations/x"}})", ""},
        {R"({"path": ["operations/x"]})", ""},
        {R"({"operationId": "x"})", ""},
    };
    for (const auto& [data, id] : cases) EXPECT_EQ(operation_id_from(Json::parse(data)), id) << data;
}

// "done" is read for truth: "yes" counts as done, while "", null and a missing key count as still
// processing. An "error" object wins over a finished response. Its empty message falls back to the
// default text, and a number message becomes its text. An "error" that is only a string is
// ignored. A finished operation fails unless assetId is a non-empty string or number.
TEST(ParseOperation, FailedProcessingOrCompleted) {
    struct Case {
        const char* data;
        JobState state;
        std::optional<std::string> asset_id, error;
    };
    const Case cases[] = {
        {R"({"done": false})", JobState::processing, std::nullopt, std::nullopt},
        {R"({"done": null, "response": {"assetId": "1"}})", JobState::processing, std::nullopt, std::nullopt},
        {R"({"done": "", "response": {"assetId": "1"}})", JobState::processing, std::nullopt, std::nullopt},
        {R"({})", JobState::processing, std::nullopt, std::nullopt},
        {R"({"done": true, "response": {"assetId": 12345678901}})", JobState::completed, "12345678901", std::nullopt},
        {R"({"done": "yes", "response": {"assetId": "77"}})", JobState::completed, "77", std::nullopt},
        // An asset ID that is no string or number is none: "None" or "True" is no asset to insert.
        {R"({"done": true, "response": {"assetId": null}})", JobState::failed, std::nullopt, "Upload completed without an asset ID."},
        {R"({"done": true, "response": {"assetId": false}})", JobState::failed, std::nullopt, "Upload completed without an asset ID."},
        {R"({"done": true, "response": {"assetId": {"id": 1}}})", JobState::failed, std::nullopt, "Upload completed without an asset ID."},
        {R"({"done": true, "response": {}})", JobState::failed, std::nullopt, "Upload completed without an asset ID."},
        {R"({"done": true, "response": "77"})", JobState::failed, std::nullopt, "Upload completed without an asset ID."},
        {R"({"done": true, "response": {"assetId": ""}})", JobState::failed, std::nullopt, "Upload completed without an asset ID."},
        {R"({"done": false, "error": {"message": ""}})", JobState::failed, std::nullopt, "Roblox asset processing failed."},
        {R"({"error": {"code": 3, "message": "Moderated"}})", JobState::failed, std::nullopt, "Moderated"},
        {R"({"error": {"message": 5}, "done": true, "response": {"assetId": "1"}})", JobState::failed, std::nullopt, "5"},
        {R"({"error": "boom", "done": true, "response": {"assetId": "1"}})", JobState::completed, "1", std::nullopt},
    };
    for (const auto& [data, state, asset_id, error] : cases) {
        // The base URL is passed so asset_url can be built as base +
        // "/dashboard/creations/store/<id>/configure". It is set only when there is an asset ID.
        const OperationStatus status = parse_operation("op", Json::parse(data), "https://create.roblox.com");
        EXPECT_EQ(status.operation_id, "op");
        EXPECT_EQ(status.status, state) << data;
        EXPECT_EQ(status.asset_id, asset_id) << data;
        EXPECT_EQ(status.error, error) << data;
        if (asset_id)
            EXPECT_EQ(status.asset_url, "https://create.roblox.com/dashboard/creations/store/" + *asset_id + "/configure");
        else
            EXPECT_EQ(status.asset_url, std::nullopt) << data;
    }
}

}  // namespace
}  // namespace zelvo
