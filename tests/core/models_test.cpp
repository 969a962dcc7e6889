/*
 * Checks ImportRequest::from_json validation and the OperationStatus result shape. Body_with
 * builds a minimal valid body and overrides one key, and failure_of reduces the
 * RequestValidationError to a "field:type" string, so each case asserts both which field failed
 * and which rule it broke. The last tests compare exact wire text, fixing key order, messages and
 * ctx members of the validation detail.
 */
#include "core/models.hpp"
#include "support/validation.hpp"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

Json body_with(const char* key, Json value) {
    // Starts from the only required key, so any reported failure comes from the overriding key;
    // overriding modelUrl itself replaces the valid URL.
    Json body = {{"modelUrl", "https://example.com/m.glb"}};
    body[key] = std::move(value);
    return body;
}

// The failed field's loc and type, or "" when the body is accepted.
std::string failure_of(const Json& body) {
    try {
        ImportRequest::from_json(body);
        return "";
    } catch (const RequestValidationError& e) {
        const Json detail = e.body()["detail"];
        // A single broken constraint must yield exactly one detail entry.
        EXPECT_EQ(detail.size(), 1u) << detail.dump();
        // Loc holds "body" and then the field name, so index 1 is the field.
        return detail[0]["loc"][1].get<std::string>() + ":" + detail[0]["type"].get<std::string>();
    }
}

TEST(ImportRequest, RefusesEachBrokenConstraint) {
    struct Case {
        const char* key;
        Json value;
        const char* failure;
    };
    // Length bounds on displayName and description, a digits-only creatorId matched against the
    // whole string so a trailing newline fails, lower-case literal sets for creatorType and
    // format, and an absolute http(s) URL; a wrong JSON type, null included for displayName, gives
    // a type error and not a default.
    const Case cases[] = {
        {"displayName", std::string(101, 'x'), "displayName:string_too_long"},
        {"displayName", "", "displayName:string_too_short"},
        {"displayName", 5, "displayName:string_type"},
        {"displayName", nullptr, "displayName:string_type"},
        {"description", std::string(1001, 'x'), "description:string_too_long"},
        {"creatorId", "12a", "creatorId:string_pattern_mismatch"},
        {"creatorId", "12\n", "creatorId:string_pattern_mismatch"},
        {"creatorId", 12, "creatorId:string_type"},
        {"creatorType", "team", "creatorType:literal_error"},
        {"format", "usdz", "format:literal_error"},
        {"format", "GLB", "format:literal_error"},
        {"modelUrl", "ftp://example.com/m.glb", "modelUrl:url_scheme"},
        {"modelUrl", "/relative", "modelUrl:url_parsing"},
        {"modelUrl", 7, "modelUrl:url_type"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(body_with(c.key, c.value)), c.failure) << c.key << c.value;
    // An empty object lacks the one required key.
    EXPECT_EQ(failure_of(Json::object()), "modelUrl:missing");
}

TEST(ImportRequest, AcceptsBoundariesAndIgnoresUnknownKeys) {
    const std::string hundred_emoji = [] {
        std::string s;
        // Each emoji is one code point but four UTF-8 bytes, so accepting 100 of them shows the
        // limit counts characters, not bytes.
        for (int i = 0; i < 100; ++i) s += "\U0001F600";
        return s;
    }();
    // Both length boundaries pass, an unknown key is ignored and creatorId may be null.
    for (const auto& body : {body_with("displayName", hundred_emoji), body_with("description", std::string(1000, 'd')),
                             body_with("extra", Json::array()), body_with("creatorId", nullptr),
                             body_with("creatorType", "group")})
        EXPECT_EQ(failure_of(body), "") << body.dump();
}

// "user", "group" or null: an explicit null is accepted and means no creator choice, like a missing key.
TEST(ImportRequest, ExplicitNullCreatorFieldsAreAccepted) {
    struct Case {
        Json body;
        std::optional<std::string> creator_type, creator_id;
    };
    // A null for either creator field reads as nullopt, exactly as if the key were absent, and
    // leaves the other field as given.
    const Case cases[] = {
        {{{"modelUrl", "https://example.com/m.glb"}, {"creatorType", nullptr}}, std::nullopt, std::nullopt},
        {{{"modelUrl", "https://example.com/m.glb"}, {"creatorId", nullptr}}, std::nullopt, std::nullopt},
        {{{"modelUrl", "https://example.com/m.glb"}, {"creatorType", nullptr}, {"creatorId", nullptr}}, std::nullopt, std::nullopt},
        {{{"modelUrl", "https://example.com/m.glb"}, {"creatorType", nullptr}, {"creatorId", "42"}}, std::nullopt, "42"},
        {{{"modelUrl", "https://example.com/m.glb"}, {"creatorType", "group"}, {"creatorId", nullptr}}, "group", std::nullopt},
    };
    for (const auto& [body, creator_type, creator_id] : cases) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(failure_of(body), "");
        const ImportRequest request = ImportRequest::from_json(body);
        EXPECT_EQ(request.creator_type, creator_type);
        EXPECT_EQ(request.creator_id, creator_id);
    }
}

TEST(ImportRequest, DefaultsAndUrlNormalisation) {
    // Scheme and host are lower-cased, the default port 443 is dropped and an empty path becomes
    // "/"; format, display name and description take their defaults.
    const auto r = ImportRequest::from_json(Json{{"modelUrl", "HTTPS://Example.COM:443"}});
    EXPECT_EQ(r.model_url, "https://example.com/");
    EXPECT_EQ(r.format, ModelFormat::glb);
    EXPECT_EQ(r.display_name, "Zelvo Model");
    EXPECT_EQ(r.description, "Created with Zelvo AI");
    EXPECT_FALSE(r.creator_type);
    EXPECT_FALSE(r.creator_id);
    // A non-default port, path and query are kept as written.
    EXPECT_EQ(ImportRequest::from_json(Json{{"modelUrl", "http://a.example:8080/x?y=1"}}).model_url,
              "http://a.example:8080/x?y=1");
}

TEST(ImportRequest, ReportsEveryFailedFieldInTheValidationShape) {
    try {
        // Two fields are broken and the required one is missing, so all three must be reported in
        // one error.
        ImportRequest::from_json(Json{{"format", "usdz"}, {"displayName", ""}});
        // Reaching this line means the invalid body was accepted.
        FAIL();
    } catch (const RequestValidationError& e) {
        // The missing field comes first although the body names format first, and its input echoes
        // the whole body with the body's own key order.
        EXPECT_EQ(json_text::to_wire(e.body()),
                  R"({"detail":[{"type":"missing","loc":["body","modelUrl"],"msg":"Field required","input":{"format":"usdz","displayName":""}},)"
                  R"({"type":"literal_error","loc":["body","format"],"msg":"Input should be 'fbx', 'glb', 'gltf' or 'obj'","input":"usdz","ctx":{"expected":"'fbx', 'glb', 'gltf' or 'obj'"}},)"
                  R"({"type":"string_too_short","loc":["body","displayName"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}}]})");
    }
}

TEST(OperationStatus, ResultKeysInOrderWithNulls) {
    // Unset optionals are written as explicit nulls, in the fixed key order shown.
    const OperationStatus op{"op-1", JobState::processing, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(json_text::to_wire(op.to_result()),
              R"({"operationId":"op-1","status":"processing","assetId":null,"assetUrl":null,"error":null})");
}

}  // namespace
}  // namespace zelvo
