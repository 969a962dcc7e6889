// The import service against the fake Roblox cloud: what each outcome leaves in the job store, the upload
// history and the monitor's activity. HTTP imports with their staged copies are tested end to end.
#include "core/monitor.hpp"
#include "importing/history.hpp"
#include "importing/jobs.hpp"
#include "importing/model_source.hpp"
#include "importing/service.hpp"
#include "roblox/creator.hpp"
#include "roblox/expect_error.hpp"
#include "roblox/roblox_client.hpp"
#include "roblox/signed_in_test.hpp"
#include "support/image_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::importing {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::run;

// One face line per requested triangle, all reusing the three vertices, so the triangle count is
// exactly the argument.
ModelFile obj_model(int triangles) {
    std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    for (int i = 0; i < triangles; ++i) obj += "f 1 2 3\n";
    return ModelFile{"robot.obj", ModelFormat::obj, "text/plain", std::move(obj), {}, std::nullopt};
}

class ImportServiceTest : public testing::SignedInTest {
protected:
    // The fake cloud keeps this setting for later requests; in the cases below 0 polls finish an
    // import as completed, while 1 leaves it processing until one status request.
    void configure(int operation_polls, Json operation_error = nullptr) {
        cloud_->config({{"operation_polls", operation_polls}, {"operation_error", std::move(operation_error)}});
    }

    // Every logged request for an operation read, used to see whether a status query reached the
    // cloud.
    std::vector<Json> operation_reads() { return cloud_->requests_to("/assets/v1/operations/"); }

    Settings settings_;
    CreatorResolver resolver_{settings_, nullptr, [this] { return tokens_.current_user_id(); },
                              [this] { return tokens_.current_username(); }};
    ModelSource source_{http_, 1 << 20};
    // The last argument is a delay function that finishes at once, so any wait it is asked for
    // costs no test time.
    RobloxAssetsClient assets_{http_, tokens_, io_.get_executor(), cloud_->url(), "https://create.example",
                               [](std::chrono::duration<double>) -> asio::awaitable<void> { co_return; }};
    JobStore jobs_;
    // Inside the test's own directory, so the default history file is not touched.
    UploadHistory history_{dir_ / "upload-history.json"};
    BridgeMonitor monitor_;
    ImportService service_{resolver_, source_, assets_, jobs_, history_, monitor_, nullptr, io_.get_executor()};
};

TEST_F(ImportServiceTest, AnUploadIsRecordedByItsOutcome) {
    const struct {
        int polls;
        Json error;
        JobState state;
        const char* activity;
    } cases[] = {
        {0, nullptr, JobState::completed, "Upload Complete"},
        {1, nullptr, JobState::processing, "Processing Upload..."},
        {0, "Moderation rejected the model.", JobState::failed, "Upload Failed"},
    };
    // The fixture is shared by all cases, so each case adds one record and its record is the front
    // of all().
    for (const auto& c : cases) {
        configure(c.polls, c.error);
        const OperationStatus status = run(io_, service_.import_file(obj_model(2), "Robot \"Mk 2\""));
        EXPECT_EQ(status.status, c.state);
        EXPECT_EQ(monitor_.snapshot().activity, c.activity);
        ASSERT_TRUE(jobs_.get(status.operation_id));
        EXPECT_EQ(jobs_.get(status.operation_id)->status, c.state);

        const Json record = history_.all().front();
        std::vector<std::string> keys;
        for (const auto& [key, value] : record.items()) keys.push_back(key);
        // The members come in this fixed order for every outcome, with assetId null when the
        // status carries no asset id.
        EXPECT_THAT(keys, ::testing::ElementsAre("id", "displayName", "createdAt", "status", "assetId", "assetUrl",
                                                 "error", "robloxUsername", "creatorId"));
        EXPECT_EQ(record["id"], status.operation_id);
        // The display name is stored as given, quotes included.
        EXPECT_EQ(record["displayName"], "Robot \"Mk 2\"");
        EXPECT_EQ(record["status"], to_string(c.state));
        EXPECT_EQ(record["error"], c.error);
        EXPECT_EQ(record["assetId"], status.asset_id ? Json(*status.asset_id) : Json());
        EXPECT_EQ(record["robloxUsername"], "zelvo_tester");
        EXPECT_EQ(record["creatorId"], "1234567");
    }
    EXPECT_EQ(history_.all().size(), 3u);
}

TEST_F(ImportServiceTest, AFailedUploadLeavesOnlyTheActivity) {
    monitor_.set_activity("Preparing");
    // 20,001 triangles is over the mesh limit; the count in the message carries a thousands
    // separator and the status is 422.
    testing::expect_error<MeshLimitError>([&] { run(io_, service_.import_file(obj_model(20001), "Huge")); },
                                          HasSubstr("20,001 triangles"), 422);
    EXPECT_EQ(monitor_.snapshot().activity, "Upload Failed");
    // The limit is checked before uploading: no record and no asset request, only the activity
    // changes.
    EXPECT_EQ(history_.all(), std::vector<Json>{});
    EXPECT_EQ(cloud_->requests_to("/assets/v1/assets"), std::vector<Json>{});
}

TEST_F(ImportServiceTest, TheCreatorIsResolvedBeforeAnythingElse) {
    // Without tokens the creator cannot be resolved, so the import fails with 400 before the
    // activity or the cloud is touched.
    run(io_, tokens_.clear());
    testing::expect_error([&] { run(io_, service_.import_file(obj_model(2), "Robot")); }, ::testing::_, 400);
    EXPECT_EQ(monitor_.snapshot().activity, "Idle");
    EXPECT_EQ(cloud_->requests_to("/assets/v1/assets"), std::vector<Json>{});
}

TEST_F(ImportServiceTest, StatusRequestsAskRobloxOnlyUntilTheOperationIsFinal) {
    configure(1);
    const OperationStatus created = run(io_, service_.import_file(obj_model(2), "Robot"));
    ASSERT_EQ(created.status, JobState::processing);

    const OperationStatus done = run(io_, service_.upload_status(created.operation_id));
    EXPECT_EQ(done.status, JobState::completed);
    EXPECT_EQ(monitor_.snapshot().activity, "Upload Complete");
    const Json record = history_.all().front();
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["displayName"], "Robot") << "a status write keeps the members of the upload";
    EXPECT_EQ(record["assetId"], *done.asset_id);

    // Once the job is final, the next query is answered from what was kept, so the operation-read
    // count must not grow.
    const std::size_t reads = operation_reads().size();
    monitor_.set_activity("Idle");
    const OperationStatus again = run(io_, service_.upload_status(created.operation_id));
    EXPECT_EQ(again.asset_id, done.asset_id);
    EXPECT_EQ(operation_reads().size(), reads);
    EXPECT_EQ(monitor_.snapshot().activity, "Idle") << "a kept status changes nothing";
}

TEST_F(ImportServiceTest, AnOperationStartedElsewhereGetsARecordWhenAskedAbout) {
    configure(3);
    // The operation is created straight through the assets client, so the history has no record of
    // it yet.
    const OperationStatus foreign = run(io_, assets_.create_model(obj_model(2), "Elsewhere", "", resolver_.resolve()));
    monitor_.set_activity("Receiving");

    const OperationStatus status = run(io_, service_.upload_status(foreign.operation_id));
    EXPECT_EQ(status.status, JobState::processing);
    EXPECT_EQ(monitor_.snapshot().activity, "Receiving") << "a processing answer leaves the activity";
    // The new record holds only the id and the status fields; no display name or creator is known
    // for it.
    EXPECT_EQ(history_.all(), (std::vector<Json>{{{"id", foreign.operation_id}, {"status", "processing"},
                                                  {"assetId", nullptr}, {"assetUrl", nullptr}, {"error", nullptr}}}));
}

TEST_F(ImportServiceTest, TextureUploadsLeaveTheActivityAndTheHistoryAlone) {
    configure(1);
    const ImageFile image{"color.png", "image/png", testing::encode_as(testing::pattern(4, 4, 4), "png")};
    const OperationStatus status = run(io_, service_.upload_texture(image, "Robot_color"));
    EXPECT_EQ(status.status, JobState::processing);
    EXPECT_TRUE(jobs_.get(status.operation_id));
    EXPECT_EQ(monitor_.snapshot().activity, "Idle");
    EXPECT_EQ(history_.all(), std::vector<Json>{});
}

}  // namespace
}  // namespace zelvo::importing
