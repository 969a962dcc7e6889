/*
 * Tests RobloxAssetsClient against a fake cloud service from the SignedInTest fixture. The fake
 * records every request and can be given a queue of faults for a method and path, one per attempt.
 * The fixture's clients record their waits between attempts instead of sleeping, so back-off
 * schedules can be compared exactly. Tests cover model and image creation through the assets
 * endpoint, operation reads, retry and rate-limit rules, a single token refresh after rejection,
 * limits checked before sending, a shared slow uplink, name and creator handling, and answers
 * without an operation. Several tests end by asserting the fake logged no protocol violations.
 */
#include "formats/mesh_validation.hpp"
#include "roblox/expect_error.hpp"
#include "roblox/roblox_client.hpp"
#include "roblox/signed_in_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo {
namespace {

namespace asio = boost::asio;
using namespace std::string_view_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run;

// A 3 x 2 RGBA PNG.
constexpr std::string_view PNG_3X2 =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x06\x00"
    "\x00\x00\x9d\x74\x66\x1a\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\xc0\x05\x00\x00\x1a\x00\x01\xbc\x3c"
    "\xe0\x41\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82"sv;

// Builds OBJ text with three vertices and count faces over those same vertices, so the mesh has
// exactly count triangles.
std::string obj_with_triangles(int count) {
    std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    for (int i = 0; i < count; ++i) obj += "f 1 2 3\n";
    return obj;
}

// Wraps OBJ text as a model file; its name and content type reappear in the upload's file part.
ModelFile obj_model(std::string content) {
    ModelFile model;
    model.name = "robot.obj";
    model.format = ModelFormat::obj;
    model.content_type = "text/plain";
    model.content = std::move(content);
    return model;
}

ImageFile png_image() {
    ImageFile image;
    image.name = "color.png";
    image.content_type = "image/png";
    image.content = PNG_3X2;
    return image;
}

// A user creator; its id is sent as creationContext.creator.userId in the request JSON.
const Creator USER{.type = "user", .id = "1234567", .username = std::nullopt, .source = "oauth"};

class RobloxClientTest : public testing::SignedInTest {
protected:
    // The waits between attempts are recorded, not slept.
    RobloxAssetsClient client() {
        // Points the client at the fake cloud and at a dashboard base used to build asset URLs.
        // The injected wait coroutine appends each wait's seconds to waits_ and returns at once.
        return RobloxAssetsClient(http_, tokens_, io_.get_executor(), cloud_->url(), "https://create.example",
                                  [this](std::chrono::duration<double> wait) -> asio::awaitable<void> {
                                      waits_.push_back(wait.count());
                                      co_return;
                                  });
    }

    // Runs create_model to completion on io_ with the fixture's model and a fixed description, and
    // returns the first operation status.
    OperationStatus upload(const std::string& display_name = "Robot", const Creator& creator = USER) {
        RobloxAssetsClient roblox = client();
        return run(io_, roblox.create_model(model_, display_name, "Created with Zelvo AI", creator));
    }

    // Every request the fake logged on the asset creation path, across all uploads so far in the
    // test.
    std::vector<Json> uploads() { return cloud_->requests_to("/assets/v1/assets"); }
    void expect_no_violations() { EXPECT_EQ(cloud_->requests()["violations"], Json::array()); }

    ModelFile model_ = obj_model(obj_with_triangles(2));
    std::vector<double> waits_;
};

// The first status is processing, with a UUID-shaped operation id. Reading that operation then
// reports completed, with the asset id and a configure URL under the dashboard base, and no wait
// was needed.
TEST_F(RobloxClientTest, CreatesAModelAndFollowsItsOperation) {
    const OperationStatus created = upload();
    EXPECT_EQ(created.status, JobState::processing);
    EXPECT_THAT(created.operation_id, ::testing::MatchesRegex("[0-9a-f]{8}-0000-4000-8000-[0-9a-f]{12}"));

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["request_json"],
              R"({"assetType": "Model", "displayName": "Robot", "description": "Created with Zelvo AI", )"
              R"("creationContext": {"creator": {"userId": "1234567"}}})");
    // parts[1] is the file part; its size must equal the model's byte count.
    EXPECT_EQ(sent[0]["parts"][1], (Json{{"name", "fileContent"}, {"filename", "robot.obj"},
                                         {"content_type", "text/plain"}, {"size", model_.content.size()}}));
    // The bearer token sent is the one the token provider currently hands out.
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + run(io_, tokens_.get()));

    RobloxAssetsClient roblox = client();
    const OperationStatus done = run(io_, roblox.get_operation(created.operation_id));
    EXPECT_EQ(done.status, JobState::completed);
    EXPECT_EQ(done.asset_id, "9000001");
    EXPECT_EQ(done.asset_url, "https://create.example/dashboard/creations/store/9000001/configure");
    EXPECT_TRUE(waits_.empty());
    expect_no_violations();
}

// With operation_polls set to 0 the creation answer is already completed; with null, every read of
// the operation stays processing.
TEST_F(RobloxClientTest, OperationOutcomesReportedByRoblox) {
    cloud_->config({{"operation_polls", 0}});
    const OperationStatus at_once = upload();
    EXPECT_EQ(at_once.status, JobState::completed);
    EXPECT_EQ(at_once.asset_id, "9000001");

    cloud_->config({{"operation_polls", nullptr}});
    const std::string stuck = upload().operation_id;
    RobloxAssetsClient roblox = client();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(io_, roblox.get_operation(stuck)).status, JobState::processing);

    cloud_->config({{"operation_polls", 0}, {"operation_error", "Asset was moderated."}});
    const OperationStatus failed = upload();
    EXPECT_EQ(failed.status, JobState::failed);
    EXPECT_EQ(failed.error, "Asset was moderated.");

    // An unknown operation yields Roblox's own 404 with that status passed through.
    testing::expect_error<RobloxApiError>([&] { run(io_, roblox.get_operation("no such/../op")); },
                                          R"(Roblox API returned HTTP 404: {"code": "NOT_FOUND", "message": "Operation not found."})", 404);
    // The operation id is percent-encoded as a single path segment, so its spaces and slashes
    // cannot change the path requested.
    EXPECT_EQ(cloud_->requests_to("/assets/v1/operations/*").back()["path"], "/assets/v1/operations/no%20such%2F..%2Fop");
}

// Each case queues faults for the creation POST. It then checks the outcome, the recorded waits
// and how many attempts reached the fake.
TEST_F(RobloxClientTest, RetriesTransientAnswersWithBackOff) {
    const Json gateway{{"status", 503}, {"body", "<html>busy</html>"}, {"content_type", "text/html"}};
    const Json html_400{{"status", 400}, {"body", "<html>Bad Request</html>"}, {"content_type", "text/html"}};
    const Json json_400{{"status", 400}, {"body", R"({"code": "INVALID_ARGUMENT", "message": "bad"})"}, {"content_type", "application/json"}};
    const Json json_502{{"status", 502}, {"body", R"({"code": "UNAVAILABLE"})"}, {"content_type", "application/json"}};
    const Json reset{{"reset", true}};
    const Json slow{{"delay", 1.2}, {"status", 201}};
    const auto limited = [](int retry_after) {
        return Json{{"status", 429}, {"headers", {{"Retry-After", std::to_string(retry_after)}}},
                    {"body", R"({"code": "RESOURCE_EXHAUSTED"})"}, {"content_type", "application/json"}};
    };
    const auto json_status = [](int status) {
        return Json{{"status", status}, {"body", R"({"code": "FAILED"})"}, {"content_type", "application/json"}};
    };
    struct Case {
        const char* what;
        std::vector<Json> faults;
        std::vector<double> waits;
        std::size_t attempts;
        const char* error;  // nullptr: success
        int status;
    };
    // Back-off doubles from 0.5 s over at most five attempts: 0.5, 1, 2, 4. A 429's Retry-After
    // replaces the back-off but is capped at 60 s, so 999 waits 60. Waits for one request total at
    // most 60 s: after 45 s only 15 s remain, and the third 429 is returned with status 429. A
    // JSON 4xx is final and keeps its status. HTML error pages and 5xx answers are retried and end
    // as 502, as do resets and answers slower than the time-out.
    const Case cases[] = {
        {"four 503 then success", {gateway, gateway, gateway, gateway}, {0.5, 1, 2, 4}, 5, nullptr, 0},
        {"five 503", {gateway, gateway, gateway, gateway, gateway}, {0.5, 1, 2, 4}, 5,
         "Model \"Robot\" upload failed after 5 attempts: Roblox gateway returned HTTP 503: <html>busy</html>", 502},
        {"JSON 400 is final", {json_400}, {}, 1, R"(Roblox API returned HTTP 400: {"code": "INVALID_ARGUMENT", "message": "bad"})", 400},
        {"HTML 400 is a gateway page", {html_400, html_400, html_400, html_400, html_400}, {0.5, 1, 2, 4}, 5,
         "Model \"Robot\" upload failed after 5 attempts: Roblox gateway returned HTTP 400: <html>Bad Request</html>", 502},
        {"5xx with JSON still retried", {json_502, json_502}, {0.5, 1}, 3, nullptr, 0},
        {"resets", {reset, reset}, {0.5, 1}, 3, nullptr, 0},
        {"five resets", {reset, reset, reset, reset, reset}, {0.5, 1, 2, 4}, 5,
         "Model \"Robot\" upload failed after 5 attempts: ReadError", 502},
        {"slow answer past the time-out", {slow}, {0.5}, 2, nullptr, 0},
        {"429 with Retry-After", {{{"status", 429}, {"headers", {{"Retry-After", "3"}}}, {"content_type", "application/json"}, {"body", "{}"}}}, {3}, 2, nullptr, 0},
        {"429 with a long Retry-After", {{{"status", 429}, {"headers", {{"Retry-After", "999"}}}}}, {60}, 2, nullptr, 0},
        {"429 without Retry-After", {{{"status", 429}}, {{"status", 429}}}, {0.5, 1}, 3, nullptr, 0},
        // One request waits at most 60 s in all; a rate limit that outlasts it is Roblox's own answer.
        {"429 past the total wait", {limited(45), limited(45), limited(45)}, {45, 15}, 3,
         R"(Roblox API returned HTTP 429: {"code": "RESOURCE_EXHAUSTED"})", 429},
        {"five 429", {limited(1), limited(1), limited(1), limited(1), limited(1)}, {1, 1, 1, 1}, 5,
         R"(Roblox API returned HTTP 429: {"code": "RESOURCE_EXHAUSTED"})", 429},
        // A JSON failure under a status that is no refusal is the gateway's, never passed on as success.
        {"JSON failure under 202", {json_status(202)}, {}, 1, R"(Roblox API returned HTTP 202: {"code": "FAILED"})", 502},
        {"JSON failure under 302 without a target", {json_status(302)}, {}, 1, R"(Roblox API returned HTTP 302: {"code": "FAILED"})", 502},
        {"JSON 409", {json_status(409)}, {}, 1, R"(Roblox API returned HTTP 409: {"code": "FAILED"})", 409},
    };
    for (const auto& [what, faults, waits, attempts, error, status] : cases) {
        SCOPED_TRACE(what);
        cloud_->faults("POST", "/assets/v1/assets", faults);
        // waits_ and the before count are taken per case, because the fixture keeps both across
        // cases.
        waits_.clear();
        const std::size_t before = uploads().size();
        if (error == nullptr) {
            EXPECT_EQ(upload().status, JobState::processing);
        } else {
            testing::expect_error<RobloxApiError>([&] { upload(); }, StartsWith(error), status);
        }
        EXPECT_THAT(waits_, ElementsAreArray(waits));
        const std::vector<Json> sent = uploads();
        EXPECT_EQ(sent.size() - before, attempts);
        // Every attempt, first or retried, sends the same body size, so a retry re-sends the whole
        // multipart body.
        for (std::size_t i = before; i < sent.size(); ++i)
            EXPECT_EQ(sent[i]["body_size"], sent[before]["body_size"]) << "every attempt sends the whole body again";
    }
    expect_no_violations();
}

// A 401 triggers one refresh through the token endpoint and one resend with the new token, without
// any back-off wait.
TEST_F(RobloxClientTest, ARejectedTokenIsRefreshedOnce) {
    const std::string first = run(io_, tokens_.get());
    const Json unauthorized{{"status", 401}, {"body", R"({"code": "UNAUTHENTICATED", "message": "Invalid token."})"},
                            {"content_type", "application/json"}};
    cloud_->faults("POST", "/assets/v1/assets", Json::array({unauthorized}));
    EXPECT_EQ(upload().status, JobState::processing);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + first);
    const std::string second = run(io_, tokens_.get());
    EXPECT_NE(second, first);
    EXPECT_EQ(sent[1]["headers"]["authorization"], "Bearer " + second);
    EXPECT_EQ(cloud_->requests_to("/oauth/v1/token").size(), 1u);

    // Refused again after the refresh: Roblox's own answer, not retried, no second refresh.
    cloud_->faults("POST", "/assets/v1/assets", Json::array({unauthorized, unauthorized}));
    testing::expect_error<RobloxApiError>(
        [&] { upload(); }, R"(Roblox API returned HTTP 401: {"code": "UNAUTHENTICATED", "message": "Invalid token."})", 401);
    // Counts are cumulative: one refresh per upload, and the second upload made two attempts, so
    // four uploads in all.
    EXPECT_EQ(cloud_->requests_to("/oauth/v1/token").size(), 2u);
    EXPECT_EQ(uploads().size(), 4u);
    EXPECT_TRUE(waits_.empty());
}

// When the refresh itself is refused, the client reports 401 with a sign-in message and the token
// provider is left unconfigured. The next upload then fails with the permission message before
// sending, so only the first attempt reached the fake.
TEST_F(RobloxClientTest, ARejectedTokenThatCannotBeRefreshedEndsTheSignIn) {
    cloud_->faults("POST", "/assets/v1/assets", Json::array({{{"status", 401}, {"body", "{}"}}}));
    cloud_->faults("POST", "/oauth/v1/token", Json::array({{{"status", 400}, {"body", R"({"error": "invalid_grant"})"}}}));
    testing::expect_error<RobloxApiError>(
        [&] { upload(); }, "Roblox rejected the access token and it could not be refreshed. Sign in again.", 401);
    EXPECT_FALSE(tokens_.configured());
    testing::expect_error([&] { upload(); }, CREATOR_PERMISSION_REQUIRED_MESSAGE, 401);
    EXPECT_EQ(uploads().size(), 1u);
}

// Size and mesh checks run before any request. An oversized model gets 413 with its size in the
// message. A 20,001-triangle mesh gets a MeshLimitError with 422 naming the count. A
// 20,000,001-byte texture, shown as 20.0 MB against a 20 MB limit, gets 413.
TEST_F(RobloxClientTest, LimitsAreCheckedBeforeAnythingIsSent) {
    model_ = obj_model(std::string(52166657, ' '));
    testing::expect_error([&] { upload(); }, StartsWith("Model \"Robot\" is 49.8 MB, over Roblox's 50 MiB per-upload limit."), 413);
    model_ = obj_model(obj_with_triangles(20001));
    testing::expect_error<MeshLimitError>([&] { upload(); }, HasSubstr("20,001"), 422);

    ImageFile huge = png_image();
    huge.content.resize(20000001);
    RobloxAssetsClient roblox = client();
    testing::expect_error([&] { run(io_, roblox.create_image(huge, "Robot_color", USER)); },
                          StartsWith("Texture \"Robot_color\" is 20.0 MB, over Roblox's 20 MB per-texture upload limit."), 413);
    // No request reached any asset path.
    EXPECT_TRUE(cloud_->requests_to("/assets*").empty());
}

// Images go through the same endpoint with assetType Image and a fixed description. Once retries
// run out, the error names the file and its 3x2 pixel size rather than the display name.
TEST_F(RobloxClientTest, CreatesImagesWithTheirSizeInTheContext) {
    RobloxAssetsClient roblox = client();
    EXPECT_EQ(run(io_, roblox.create_image(png_image(), "Robot_color", USER)).status, JobState::processing);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["request_json"],
              R"({"assetType": "Image", "displayName": "Robot_color", "description": "PBR texture uploaded by Zelvo Roblox Bridge", )"
              R"("creationContext": {"creator": {"userId": "1234567"}}})");
    EXPECT_EQ(sent[0]["parts"][1]["content_type"], "image/png");

    cloud_->faults("POST", "/assets/v1/assets", Json::array({{{"reset", true}}, {{"reset", true}}, {{"reset", true}},
                                                             {{"reset", true}}, {{"reset", true}}}));
    testing::expect_error<RobloxApiError>([&] { run(io_, roblox.create_image(png_image(), "Robot_color", USER)); },
                                          StartsWith("Texture \"color.png\" (3x2) upload failed after 5 attempts: "), 502);
    expect_no_violations();
}

TEST_F(RobloxClientTest, UploadsThroughASlowUplinkArriveWholeAndShareIt) {
    // Two images at once through a 1 MB/s uplink: whole, and no sooner than their bytes take together
    // (less the quarter second the fake's link may run ahead to make up for late readers).
    constexpr double RATE = 1'000'000;
    constexpr double SLACK = 0.25;
    ImageFile large = png_image();
    large.content += std::string(500'000, '\x5a');
    cloud_->control("/_control/uplink", {{"bytes_per_second", RATE}});
    // A 30 s time-out, so throttled uploads are not cut off mid-body.
    http::HttpClient patient(io_, {.timeout_seconds = 30});
    RobloxAssetsClient roblox(patient, tokens_, io_.get_executor(), cloud_->url());
    const auto start = std::chrono::steady_clock::now();
    // Both uploads are spawned before io_ runs, so they compete for the same throttled uplink.
    auto first = asio::co_spawn(io_, roblox.create_image(large, "Robot_color", USER), asio::use_future);
    auto second = asio::co_spawn(io_, roblox.create_image(large, "Robot_normal", USER), asio::use_future);
    // restart is needed if io_ has run before, since a stopped io_context does not run again
    // without it.
    io_.restart();
    io_.run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(first.get().status, JobState::processing);
    EXPECT_EQ(second.get().status, JobState::processing);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    std::size_t bytes = 0;
    for (const Json& upload : sent) {
        EXPECT_EQ(upload["parts"][1]["size"], large.content.size());
        bytes += upload["body_size"].get<std::size_t>();
    }
    // Only a lower bound: summed body bytes over the rate, less the slack. For example, two bodies
    // of about 500 KB each at 1 MB/s must take at least about 0.75 s.
    EXPECT_GE(took.count(), static_cast<double>(bytes) / RATE - SLACK);
    expect_no_violations();
}

// A display name over 50 characters is cut to 50 in the request while errors keep the full name; a
// group creator is sent as groupId.
TEST_F(RobloxClientTest, LongNamesAndGroupCreators) {
    const std::string long_name(60, 'N');
    const Creator group{.type = "group", .id = "777", .username = std::nullopt, .source = "environment"};
    // The null first entry lets the first upload through; five 500s then fail every attempt of the
    // second.
    cloud_->faults("POST", "/assets/v1/assets", Json::array({nullptr, {{"status", 500}}, {{"status", 500}}, {{"status", 500}},
                                                             {{"status", 500}}, {{"status", 500}}}));
    upload(long_name, group);
    const Json request = Json::parse(uploads()[0]["request_json"].get<std::string>());
    EXPECT_EQ(request["displayName"], std::string(50, 'N'));
    EXPECT_EQ(request["creationContext"], (Json{{"creator", {{"groupId", "777"}}}}));
    testing::expect_error<RobloxApiError>([&] { upload(long_name, group); },
                                          StartsWith("Model \"" + long_name + "\" upload failed after 5 attempts: "), 502);
}

// An answer over the body limit ends the call with a failure that names it, for creations and operation
// reads alike; it is not retried, as the same answer would come again.
TEST_F(RobloxClientTest, AnAnswerOverTheBodyLimitIsAFailureThatNamesTheCall) {
    // body_bytes makes the fake answer with one byte more than the HTTP client's default body
    // limit.
    const Json oversized{{"status", 200}, {"body_bytes", http::DEFAULT_MAX_BODY_BYTES + 1}};
    const std::string too_large = " failed: Response body exceeds " + std::to_string(http::DEFAULT_MAX_BODY_BYTES) + " bytes.";
    RobloxAssetsClient roblox = client();
    cloud_->faults("POST", "/assets/v1/assets", Json::array({oversized}));
    testing::expect_error<RobloxApiError>([&] { upload(); }, "Model \"Robot\" upload" + too_large, 502);
    // Only one attempt is logged, so the oversized answer was not retried.
    EXPECT_EQ(uploads().size(), 1u);
    cloud_->faults("GET", "/assets/v1/operations/*", Json::array({oversized}));
    testing::expect_error<RobloxApiError>([&] { run(io_, roblox.get_operation("op-1")); },
                                          "Roblox operation \"op-1\" status request" + too_large, 502);
}

// These fail with 502, each with its own message: a success status without an operation id, an
// operation path with an empty id, a non-JSON body, and a JSON body that is not an object. Image
// creation words the missing id as an image operation id.
TEST_F(RobloxClientTest, AnswersWithoutAnOperation) {
    const std::pair<Json, const char*> cases[] = {
        {{{"status", 200}, {"body", R"({"done": false})"}}, "Roblox did not return an operation ID."},
        {{{"status", 201}, {"body", R"({"path": "operations/"})"}}, "Roblox did not return an operation ID."},
        {{{"status", 200}, {"body", "<html>"}}, "Roblox API returned invalid JSON."},
        {{{"status", 200}, {"body", "[]"}}, "Roblox API returned an unexpected response."},
    };
    for (const auto& [fault, message] : cases) {
        cloud_->faults("POST", "/assets/v1/assets", Json::array({fault}));
        testing::expect_error<RobloxApiError>([&] { upload(); }, message, 502);
    }
    cloud_->faults("POST", "/assets/v1/assets", Json::array({{{"status", 200}, {"body", "{}"}}}));
    RobloxAssetsClient roblox = client();
    testing::expect_error<RobloxApiError>([&] { run(io_, roblox.create_image(png_image(), "x", USER)); },
                                          "Roblox did not return an image operation ID.", 502);
}

}  // namespace
}  // namespace zelvo
