// The import pipeline behind a real DCC listener: tests/fakes/zelvo_client.py sends the model,
// tests/fakes/roblox_cloud.py plays Roblox, and a Studio plugin played on the loop takes the jobs. Every
// collaborator is the bridge's own; only the waits for Roblox and for Studio are shortened.
#include "core/config.hpp"
#include "core/monitor.hpp"
#include "dcc/dcc_server.hpp"
#include "formats/corpus.hpp"
#include "formats/fbx_scene.hpp"
#include "formats/gltf_builder.hpp"
#include "importing/history.hpp"
#include "importing/jobs.hpp"
#include "importing/model_source.hpp"
#include "importing/retention.hpp"
#include "importing/scratch_dir.hpp"
#include "importing/service.hpp"
#include "roblox/creator.hpp"
#include "roblox/fake_cloud.hpp"
#include "roblox/fake_protector.hpp"
#include "roblox/roblox_client.hpp"
#include "roblox/token_provider.hpp"
#include "studio/studio_jobs.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/image_fixtures.hpp"
#include "support/json_lines_process.hpp"
#include "support/task_group.hpp"
#include "support/websocket_listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <utility>

namespace zelvo::dcc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// 100 MiB (104,857,600 bytes) is handed to the server and to the model source as their size limit;
// the listener's message cap is this plus MESSAGE_SIZE_ALLOWANCE.
constexpr std::int64_t MAX_BYTES = 100 * 1024 * 1024;
// Passed to the server as it stands; the first test expects the Studio job's "scale" to equal it
// exactly.
constexpr double MODEL_SCALE = 3.571428571428571;
// ZELVO_SOURCE_DIR is joined to the literal at compile time, so the client script is found under
// the source tree wherever the test binary runs.
const std::string CLIENT = ZELVO_SOURCE_DIR "/tests/fakes/zelvo_client.py";

// How the played Studio plugin answers a job: inserts completes it with success, fails completes
// it with a failure message, and silent never completes it, so the import waits out
// studio_wait_seconds.
enum class Plugin { inserts, fails, silent };

// Per-connection settings for serve; a default Options gives a plugin that inserts, a job store,
// three concurrent texture uploads and shortened waits.
struct Options {
    Plugin plugin = Plugin::inserts;
    bool studio_jobs = true;
    int concurrency = 3;
    // A 50 ms status poll interval and a 5 s Studio wait keep each import within a test's time.
    ImportTimings timings{.poll_interval_seconds = 0.05, .studio_wait_seconds = 5.0};
    // How long the bridge keeps running after the import has answered.
    std::chrono::milliseconds linger{0};
    // The worker thread (staging, preparation) stays busy until the client has gone.
    bool hold_worker_until_client_leaves = false;
};

// Opens a gate once, when released or at the latest when it goes out of scope.
struct Gate {
    // A shared_future copy can be captured by value in a task posted to another thread, while the
    // promise stays here.
    std::promise<void> opened;
    std::shared_future<void> waited = opened.get_future().share();
    bool open = false;
    // std::exchange makes release idempotent: set_value is called at most once, since a second
    // call on the same promise would throw.
    void release() {
        if (!std::exchange(open, true)) opened.set_value();
    }
    // Releasing in the destructor keeps a worker blocked on waited from hanging forever when the
    // test leaves early through an exception.
    ~Gate() { release(); }
};

// What one connection saw, and what the bridge showed meanwhile.
struct Seen {
    std::vector<Json> messages;                          // {"type", "payload"}, in order of arrival
    std::vector<std::pair<double, std::string>> states;  // (progress, activity) each time they changed
    std::vector<std::string> events;                     // the import's events, without their stamps
    std::vector<Json> jobs;                              // Studio jobs as the plugin first saw them
    std::vector<Json> uploads;                           // asset creations the cloud received
    BridgeSnapshot last;                                 // the monitor at the end

    // The message types after the chunk acknowledgements, which the link's own tests cover.
    std::vector<std::string> types() const {
        // Skips every file_transfer_ack, so tests can compare the remaining sequence regardless of
        // how many chunks were sent.
        std::vector<std::string> out;
        for (const Json& m : messages)
            if (m["type"] != "file_transfer_ack") out.push_back(m["type"]);
        return out;
    }
    // Returns the first message of that type; throwing when none arrived turns a missing message
    // into a test failure instead of a dangling reference.
    const Json& payload(std::string_view type) const {
        for (const Json& m : messages)
            if (m["type"] == type) return m["payload"];
        throw std::runtime_error("no " + std::string(type) + " message");
    }
    const Json& result() const { return payload("import_complete"); }
    // Each upload's request_json holds the request as JSON text, so it is parsed before its
    // assetType is checked and its displayName is collected.
    std::vector<std::string> upload_names(std::string_view asset_type) const {
        std::vector<std::string> out;
        for (const Json& u : uploads) {
            const Json request = Json::parse(u["request_json"].get<std::string>());
            if (request["assetType"] == asset_type) out.push_back(request["displayName"]);
        }
        return out;
    }
};

// serve drops events with these prefixes, so the event lists the tests compare hold only the
// import's own steps and not the played plugin's link notices.
bool link_event(std::string_view event) {
    return event.starts_with("Zelvo Studio ") || event.starts_with("Roblox Studio plugin ");
}

// "Body" (color and metallic-roughness: three textures) on mesh A's first primitive and on mesh B,
// "Glass" (color) on mesh A's second primitive; node "B" shows mesh A.
std::string two_material_glb() {
    // Every primitive shares one three-vertex position accessor; only the materials and the mesh
    // layout matter to the tests.
    testing::GltfBuilder gltf;
    const std::int64_t positions = gltf.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
    Json images = Json::array();
    // Three PNG images, each made by its own pattern call; textures 0, 1 and 2 point at them in
    // order.
    for (int i = 0; i < 3; ++i) images.push_back({{"bufferView", gltf.view(testing::encode_as(testing::pattern(16 + i, 8, 3), "png"))}});
    gltf.document["images"] = std::move(images);
    gltf.document["textures"] = Json::array({{{"source", 0}}, {{"source", 1}}, {{"source", 2}}});
    // Body (material 0) uses texture 0 for color and texture 1 for metallic-roughness; Glass
    // (material 1) uses texture 2 for color and blends.
    gltf.document["materials"] = Json::array(
        {{{"name", "Body"},
          {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}, {"metallicRoughnessTexture", {{"index", 1}}}}}},
         {{"name", "Glass"}, {"alphaMode", "BLEND"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 2}}}}}}});
    const auto primitive = [&](int material) {
        return Json{{"attributes", {{"POSITION", positions}}}, {"material", material}};
    };
    // In order, the mesh parts are A's first primitive (Body), A's second (Glass) and B's only one
    // (Body), which is why the first test expects Body on parts 0 and 2 and Glass on part 1.
    gltf.document["meshes"] = Json::array({{{"name", "A"}, {"primitives", Json::array({primitive(0), primitive(1)})}},
                                           {{"name", "B"}, {"primitives", Json::array({primitive(0)})}}});
    // Node 0 is named "B" but shows mesh 0 ("A"); node 1 has no name and shows mesh 1.
    gltf.document["nodes"] = Json::array({{{"name", "B"}, {"mesh", 0}}, {{"mesh", 1}}});
    return gltf.glb();
}

// An FBX whose one material has an embedded PNG of `size` bytes: a real image followed by padding.
std::string fbx_with_texture_of(std::size_t size) {
    // resize pads with zero bytes up to exactly `size`, and would cut the PNG short if `size` were
    // smaller than it; 21'000,000 bytes is reported as "21.0 MB" in the failure test.
    std::string image = testing::encode_as(testing::pattern(4, 4, 3), "png");
    image.resize(size, '\0');
    testing::FbxScene scene;
    using Node = testing::FbxScene::Node;
    // The Video node carries the image bytes; linking video to texture and texture to the
    // material's DiffuseColor makes the PNG the material's color image.
    const std::int64_t material = scene.add("Material", "Skin", "");
    const std::int64_t video = scene.add("Video", "Skin", "Clip", {Node{"Content", {testing::fbx::R(image)}, {}}});
    const std::int64_t texture = scene.add("Texture", "Skin", "");
    scene.connect(video, texture);
    scene.connect(texture, material, "DiffuseColor");
    return scene.file();
}

// FakeCloudTest supplies cloud_, the fake Roblox cloud whose control, config, faults and request
// log the tests use.
class ImportPipelineTest : public testing::FakeCloudTest {
protected:
    // By default every asset operation is reported done on its first status request; tests that
    // need other behaviour call prepare_cloud again.
    void SetUp() override { prepare_cloud({{"operation_polls", 0}}); }

    // A fresh cloud with these settings, and a live sign-in of its user.
    void prepare_cloud(const Json& config) {
        cloud_->control("/_control/reset");
        cloud_->config(config);
        const Json minted = cloud_->control("/_control/tokens");
        OAuthTokens tokens;
        tokens.access_token = minted["access_token"];
        tokens.refresh_token = minted["refresh_token"];
        // The access token counts as live for 900 s from now, well beyond any test here.
        tokens.expires_at = wall_clock_seconds() + 900;
        tokens.user_id = "1234567";
        tokens.username = "zelvo_tester";
        // set_tokens is a coroutine on io_, so it is driven to completion here before any import
        // can ask for a creator.
        testing::run(io_, tokens_.set_tokens(tokens));
    }

    // Sends `model` as one file over a new connection (after a handshake) and reads every message up to
    // file_loaded.
    Seen transfer(std::string_view model, const std::string& name, const std::string& type, Options options = {}) {
        // Each call overwrites the same file under the scratch directory, so cases in a loop do
        // not pile up outgoing copies.
        const fs::path file = dir_ / "outgoing" / "model";
        testing_support::write_file(file, model);
        return serve(options, [&](const std::string& url) {
            // The client sends in 64 KiB chunks and gives up after 60 s; each JSON line it prints
            // becomes an entry in the returned vector.
            return testing::run_json_lines_process({"/usr/bin/python3", CLIENT, "send", url, file.string(), "--name", name,
                                                   "--type", type, "--chunk-size", "65536", "--timeout", "60"});
        });
    }

    // Runs scripted steps of the client on one connection.
    Seen script(const Json& steps, Options options = {}) {
        return serve(options, [&](const std::string& url) {
            // The steps are serialised to one command-line argument; the script client runs them
            // in order on a single connection.
            return testing::run_json_lines_process({"/usr/bin/python3", CLIENT, "script", url, json_text::to_wire(steps)});
        });
    }

    using Client = std::function<asio::awaitable<std::vector<Json>>(const std::string& url)>;

    // Clearing the monitor's events first limits seen.events to this connection; each stamped
    // event is cut after its first double space to drop the stamp.
    Seen serve(const Options& options, const Client& client) {
        monitor_.clear_events();
        Seen seen = testing::run(io_, serve_async(options, client));
        for (const std::string& stamped : monitor_.events()) {
            const std::string event = stamped.substr(stamped.find("  ") + 2);
            if (!link_event(event)) seen.events.push_back(event);
        }
        // The cloud log covers everything since the last prepare_cloud, which is why each loop
        // case resets the cloud before transferring.
        seen.uploads = cloud_->requests_to("/assets/v1/assets");
        return seen;
    }

    asio::awaitable<Seen> serve_async(Options options, Client client) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        StudioJobStore studio_jobs;
        // A null job store pointer is how the "no job store" case runs an import with nothing for
        // Studio to pick up.
        auto server = std::make_unique<DccBridgeServer>(service_, source_, MAX_BYTES, options.studio_jobs ? &studio_jobs : nullptr,
                                                        monitor_, options.concurrency, MODEL_SCALE, &staging_,
                                                        workers_.get_executor(), spool_writer_.get_executor(),
                                                        options.timings);
        WebSocketListener listener(executor, server->handler());
        // Port 0 lets the system choose a free port, which listener.port() then reports for the
        // client's URL.
        listener.open({.hosts = {"127.0.0.1"}, .port = 0, .max_message_bytes = MAX_BYTES + MESSAGE_SIZE_ALLOWANCE, .origin_allowed = {}});

        Seen seen;
        bool done = false;
        TaskGroup beside(executor);
        // The plugin and the watcher run alongside the client on the same executor and stop once
        // done turns true.
        beside.spawn(play_plugin(options.plugin, studio_jobs, seen.jobs, done));
        beside.spawn(watch(seen.states, done));
        Gate client_left;
        // workers_ has one thread, so this blocking task holds up every staging and preparation
        // step posted after it until client_left is released.
        if (options.hold_worker_until_client_leaves) asio::post(workers_, [left = client_left.waited] { left.wait(); });
        // The client's lines that lack a "type" field are not connection messages and are not
        // kept.
        for (const Json& line : co_await client("ws://127.0.0.1:" + std::to_string(listener.port()))) {
            if (line.contains("type")) seen.messages.push_back(line);
        }
        // Released before closing: close waits for the connection's imports, and those need the
        // worker thread that the held task would otherwise block forever.
        client_left.release();
        co_await listener.close();  // after the connection's imports have ended
        // The linger lets timed changes of the monitor, such as the return to Idle after a
        // success, happen before the snapshot.
        co_await testing::sleep_for(options.linger);
        seen.last = monitor_.snapshot();
        // done is set only after the snapshot, so the plugin keeps answering jobs and the watcher
        // keeps sampling during the whole linger.
        done = true;
        co_await beside.wait();
        co_return seen;
    }

    // The Studio plugin: polls with a compatible protocol and completes (or ignores) each job it sees.
    asio::awaitable<void> play_plugin(Plugin plugin, StudioJobStore& studio_jobs, std::vector<Json>& seen, const bool& done) {
        while (!done) {
            studio_jobs.record_poll(STUDIO_PROTOCOL_VERSION);
            monitor_.note_studio_plugin_poll();
            if (const StudioJobPtr job = studio_jobs.next_ready()) {
                // A job the silent plugin leaves open comes back on every poll; comparing with the
                // last id recorded keeps one entry per job.
                if (seen.empty() || seen.back()["id"] != job->id) seen.push_back(job->to_dict());
                if (plugin != Plugin::silent) {
                    // inserts completes with success and "Inserted Robot.", fails completes with
                    // failure and the Studio error text; both appear in the result's sceneMessage.
                    studio_jobs.complete(job->id, plugin == Plugin::inserts,
                                         plugin == Plugin::inserts ? "Inserted Robot." : "Studio could not insert the asset.");
                }
            }
            co_await testing::sleep_for(20ms);
        }
    }

    // Samples the monitor every 1 ms and appends only when progress or activity changed; a state
    // that lasts under a millisecond can be missed.
    asio::awaitable<void> watch(std::vector<std::pair<double, std::string>>& states, const bool& done) {
        while (!done) {
            const BridgeSnapshot now = monitor_.snapshot();
            if (states.empty() || states.back() != std::pair(now.progress, now.activity)) states.emplace_back(now.progress, now.activity);
            co_await testing::sleep_for(1ms);
        }
    }

    // Returns an empty list when the staging directory does not exist yet, so tests can count
    // before the first import.
    std::vector<fs::path> staged_files() const {
        std::vector<fs::path> out;
        if (fs::exists(staging_.directory()))
            for (const auto& entry : fs::directory_iterator(staging_.directory())) out.push_back(entry.path());
        return out;
    }

    // Members are built in this order: dir_ comes before the stores that live under it, and io_
    // and the pools come before the clients and service that use their executors.
    testing_support::ScratchDir dir_;
    asio::io_context io_;
    // A single worker thread is what lets hold_worker_until_client_leaves stall staging with one
    // posted task.
    asio::thread_pool workers_{1};
    asio::thread_pool spool_writer_{1};
    http::HttpClient http_{io_, {.timeout_seconds = 30}};
    OAuthClient oauth_{http_, "zelvo-test-client", "", "http://localhost:5331/oauth/callback", DEFAULT_OAUTH_SCOPES,
                       cloud_->endpoints()};
    TokenProvider tokens_{oauth_, SecretStore(dir_ / "oauth-tokens.bin", std::make_shared<testing::TaggingProtector>()),
                          io_.get_executor(), std::nullopt};
    Settings settings_;
    // The creator comes from the signed-in user read through tokens_; clearing the tokens
    // therefore leaves no creator, as the "not signed in" case relies on.
    CreatorResolver resolver_{settings_, nullptr, [this] { return tokens_.current_user_id(); },
                              [this] { return tokens_.current_username(); }};
    RobloxAssetsClient assets_{http_, tokens_, workers_.get_executor(), cloud_->url(), "https://create.example"};
    importing::JobStore jobs_;
    importing::UploadHistory history_{dir_ / "home" / "upload-history.json"};
    BridgeMonitor monitor_;
    importing::StagingStore staging_{dir_ / "staging"};
    importing::ModelSource source_{http_, MAX_BYTES};
    importing::ImportService service_{resolver_, source_, assets_, jobs_, history_, monitor_, &staging_, workers_.get_executor()};
};

TEST_F(ImportPipelineTest, UploadsTheTexturesOfEveryMaterialAndQueuesTheirEntries) {
    // Each texture needs one status request; the first three finish at different times.
    prepare_cloud({{"operation_polls", 1}});
    // Status answers are served in order: the first two at once, the third after 0.3 s and the
    // fourth after 0.6 s, so the first three images finish at different times.
    cloud_->faults("GET", "/assets/v1/operations/*", Json::array({Json::object(), Json::object(), {{"delay", 0.3}}, {{"delay", 0.6}}}));
    Options options;
    // 3.2 s of linger exceeds the 3.0 s after which the monitor returns to Idle, checked at the
    // end.
    options.linger = 3200ms;
    const Seen seen = transfer(two_material_glb(), "Robot.glb", "glb", options);

    ASSERT_THAT(seen.types(), ElementsAre("file_transfer_complete", "import_complete", "file_loaded"));
    const Json& result = seen.result();
    EXPECT_EQ(seen.payload("file_loaded"), result);
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["message"], "Upload completed.");

    // Body's metallic-roughness texture is uploaded as two images, metalness and roughness, so
    // four images come from three textures: three for material 1 and one for material 2.
    EXPECT_THAT(seen.upload_names("Image"), ::testing::UnorderedElementsAre("Robot_1_color", "Robot_1_metalness",
                                                                          "Robot_1_roughness", "Robot_2_color"));
    ASSERT_EQ(seen.jobs.size(), 1u);
    const Json& materials = seen.jobs[0]["materials"];
    ASSERT_EQ(materials.size(), 2u);
    EXPECT_EQ(materials[0]["name"], "Body");
    // The job lists a material's textures with color first, checked again in full with the kinds
    // below.
    EXPECT_THAT(materials[0]["textures"].items().begin().key(), "color");
    std::vector<std::string> kinds;
    for (const auto& [kind, id] : materials[0]["textures"].items()) {
        kinds.push_back(kind);
        EXPECT_THAT(id.get<std::string>(), MatchesRegex("[0-9]+"));
        EXPECT_NE(id, result["assetId"]);
    }
    EXPECT_THAT(kinds, ElementsAre("color", "metalness", "roughness"));
    EXPECT_EQ(materials[0]["alphaMode"], "OPAQUE");
    EXPECT_EQ(materials[0]["applyToAll"], false);
    // Each target name is listed once per part the material covers, including node names, which is
    // why "B" appears twice while Body's parts are 0 and 2.
    EXPECT_EQ(materials[0]["targetNames"], Json::array({"A", "B", "B"}));
    EXPECT_EQ(materials[0]["meshPartIndexes"], Json::array({0, 2}));
    EXPECT_EQ(materials[1], (Json{{"name", "Glass"},
                                  {"textures", {{"color", materials[1]["textures"]["color"]}}},
                                  {"alphaMode", "BLEND"},
                                  {"applyToAll", false},
                                  {"targetNames", {"A", "B"}},
                                  {"meshPartIndexes", {1}}}));
    EXPECT_EQ(seen.jobs[0]["scale"], MODEL_SCALE);
    EXPECT_EQ(seen.jobs[0]["animations"], Json::array());

    // At most three images in flight, each from its creation until Roblox reported it done: the fourth
    // was created only after a first one had finished, and the first three did not wait for each other.
    std::vector<double> created, polled;
    bool textures_started = false;
    const Json log = cloud_->requests();
    // Image creations and, after the first of them, every GET are collected with their arrival
    // times in the cloud's log.
    for (const Json& request : log["requests"]) {
        if (request["method"] == "POST" && request["path"] == "/assets/v1/assets" && request.contains("request_json") &&
            Json::parse(request["request_json"].get<std::string>())["assetType"] == "Image") {
            created.push_back(request["time"]);
            textures_started = true;
        } else if (textures_started && request["method"] == "GET") {
            polled.push_back(request["time"]);
        }
    }
    ASSERT_EQ(created.size(), 4u);
    ASSERT_EQ(polled.size(), 4u);
    // The third image was created before the first status request, and the fourth only after it,
    // matching a concurrency of three.
    EXPECT_LT(created[2], polled[0]);
    EXPECT_GT(created[3], polled[0]);

    std::vector<std::pair<double, std::string>> textures;
    for (const auto& state : seen.states)
        if (state.second.starts_with("Uploading textures")) textures.push_back(state);
    // The last one is followed at once by the next step, often too soon to be seen.
    ASSERT_GE(textures.size(), 3u);
    const char* activities[] = {"Uploading textures (1/4)", "Uploading textures (2/4)", "Uploading textures (3/4)",
                                "Uploading textures (4/4)"};
    // Progress advances by 0.07 for each finished texture: 0.67, 0.74, 0.81, then 0.88 for the
    // fourth.
    const double fractions[] = {0.67, 0.74, 0.81, 0.88};
    // Only the states the watcher caught are compared, so the loop covers three or four entries.
    for (std::size_t i = 0; i < textures.size(); ++i) {
        EXPECT_NEAR(textures[i].first, fractions[i], 1e-9);
        EXPECT_EQ(textures[i].second, activities[i]);
    }

    EXPECT_THAT(seen.events,
                ElementsAre(StartsWith("Receiving Robot.glb"), StartsWith("Transfer received in "), StartsWith("Staged model at "),
                            "Starting import: Robot.glb", "Uploading model to Roblox", MatchesRegex("Model ready in [0-9]+\\.[0-9]s"),
                            "Uploading 4 textures (3 concurrent)", MatchesRegex("Textures ready in [0-9]+\\.[0-9]s"),
                            "Adding model to Roblox Studio", "Studio insertion complete",
                            MatchesRegex("Import completed in [0-9]+\\.[0-9]s"),
                            StartsWith("Removed staged model after successful import: ")));
    // 3.0 s after the full success the monitor is idle again.
    EXPECT_THAT(seen.states, Contains(std::pair(1.0, std::string("Import Complete"))));
    EXPECT_EQ(seen.last.activity, "Idle");
    EXPECT_EQ(seen.last.current_file, "");
    EXPECT_EQ(seen.last.progress, 0.0);
}

TEST_F(ImportPipelineTest, OutcomesOfAnImportThatRanToItsEnd) {
    struct Case {
        const char* name;
        Json cloud;
        Options options;
        bool success;
        const char* status;
        std::string message;
        Json scene_inserted;
        Json scene_message;
        bool copy_kept;
        bool retained;
        std::pair<double, std::string> final_state;
        const char* last_event;
    };
    // no_store runs without a Studio job store, failing makes the plugin report failure, and
    // silent never answers within a 0.6 s wait.
    Options no_store;
    no_store.studio_jobs = false;
    Options failing;
    failing.plugin = Plugin::fails;
    Options silent;
    silent.plugin = Plugin::silent;
    silent.timings.studio_wait_seconds = 0.6;
    Options quick_polls;
    // A 1 ms poll interval lets the 300 status requests of the still-processing case finish
    // quickly.
    quick_polls.timings.poll_interval_seconds = 0.001;
    // Each case gives the cloud settings, options, expected result fields, whether the staged copy
    // is kept and reported as retained, the final monitor state and the start of the last event.
    const Case cases[] = {
        {"inserted", {{"operation_polls", 1}}, {}, true, "completed", "Upload completed.", true, "Inserted Robot.", false,
         false, {1.0, "Import Complete"}, "Removed staged model after successful import: "},
        {"no job store", {{"operation_polls", 0}}, no_store, true, "completed", "Upload completed.", nullptr, nullptr, false,
         false, {1.0, "Import Complete"}, "Removed staged model after successful import: "},
        {"studio failed", {{"operation_polls", 0}}, failing, false, "completed",
         "Asset uploaded but Studio insertion failed: Studio could not insert the asset.", false,
         "Studio could not insert the asset.", true, true, {0.0, "Studio Insertion Failed: Model Retained"},
         "Studio insertion failed: Studio could not insert the asset."},
        {"studio timed out", {{"operation_polls", 0}}, silent, true, "completed", "Asset uploaded; Studio insertion timed out.",
         false, "Ready for Roblox Studio", true, false, {0.92, "Studio Insertion Timed Out"}, "Studio insertion timed out"},
        {"model failed", {{"operation_polls", 0}, {"operation_error", "Asset was moderated."}}, {}, false, "failed",
         "Asset was moderated.", nullptr, nullptr, true, true, {0.0, "Import Failed"}, "Model ready in 0.0s"},
        {"still processing", {{"operation_polls", nullptr}}, quick_polls, true, "processing",
         "Upload is still processing; use upload-status to continue polling.", nullptr, nullptr, true, false,
         {0.55, "Roblox is processing the model"}, "Model ready in "},
    };
    // The same Box.glb corpus file is sent in every case; only the cloud and the plugin differ.
    const std::string box = testing::corpus_file("Box.glb");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare_cloud(c.cloud);
        // Staged files from earlier cases stay in the folder, so the count is compared against
        // this baseline.
        const std::size_t staged_before = staged_files().size();
        const Seen seen = transfer(box, "Box.glb", "glb", c.options);
        ASSERT_THAT(seen.types(), ElementsAre("file_transfer_complete", "import_complete", "file_loaded"));
        const Json& result = seen.result();
        EXPECT_EQ(seen.payload("file_loaded"), result);
        std::vector<std::string> keys;
        for (const auto& [key, value] : result.items()) keys.push_back(key);
        // The key order is compared exactly; retainedPath and errorMessage are expected only for
        // retained copies and failures, in that order.
        std::vector<std::string> expected_keys{"fileId", "success", "status", "operationId", "assetId", "assetUrl", "message",
                                               "studioJobId", "sceneInserted", "sceneMessage", "stagedPath"};
        if (c.retained) expected_keys.push_back("retainedPath");
        if (!c.success) expected_keys.push_back("errorMessage");
        EXPECT_EQ(keys, expected_keys);
        EXPECT_EQ(result["fileId"], "file-1");
        EXPECT_EQ(result["success"], c.success);
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["message"], c.message);
        if (!c.success) {
            EXPECT_EQ(result["errorMessage"], c.message);
        }
        EXPECT_EQ(result["sceneInserted"], c.scene_inserted);
        EXPECT_EQ(result["sceneMessage"], c.scene_message);
        // A job is expected exactly when sceneInserted is not null, that is when a job store was
        // present and the model upload succeeded.
        EXPECT_EQ(seen.jobs.size(), c.scene_inserted.is_null() ? 0u : 1u);
        if (seen.jobs.empty()) {
            EXPECT_TRUE(result["studioJobId"].is_null());
        } else {
            EXPECT_EQ(result["studioJobId"], seen.jobs[0]["id"]);
            EXPECT_EQ(seen.jobs[0]["assetId"], result["assetId"]);
            EXPECT_EQ(seen.jobs[0]["displayName"], "Box");
        }
        // c.status is a const char*, so it is compared through a string_view rather than by
        // pointer.
        if (c.status == std::string_view("processing")) {
            // Roblox was asked 300 times, then the import gave up waiting.
            EXPECT_EQ(cloud_->requests_to("/assets/v1/operations/*").size(), 300u);
        }
        // A kept copy adds exactly one file to staging; otherwise the staged model was removed
        // after the import.
        EXPECT_EQ(staged_files().size(), staged_before + (c.copy_kept ? 1 : 0));
        if (c.copy_kept) {
            EXPECT_TRUE(fs::exists(result["stagedPath"].get<std::string>()));
            if (c.retained) {
                EXPECT_EQ(result["retainedPath"], result["stagedPath"]);
            }
        } else {
            EXPECT_TRUE(result["stagedPath"].is_null());
        }
        EXPECT_EQ(std::pair(seen.last.progress, seen.last.activity), c.final_state);
        ASSERT_FALSE(seen.events.empty());
        EXPECT_THAT(seen.events.back(), StartsWith(c.last_event));
    }
}

TEST_F(ImportPipelineTest, FailuresEndTheImportWithTheirStatusAndActivity) {
    struct Case {
        const char* name;
        std::string model;
        const char* file;
        std::function<void()> arrange;
        int code;
        ::testing::Matcher<std::string> message;
        const char* activity;
        bool staged;
        std::size_t model_uploads;
        std::size_t image_uploads;
    };
    // Both paths are taken before the loop so the arrange steps and the cleanup refer to the same
    // locations.
    const fs::path staging = staging_.directory();
    const fs::path history = history_.path();
    // An operation reply that is done but carries an error, served as the second status answer in
    // the texture case.
    const Json failed_image{{"path", "operations/rejected"}, {"done", true},
                            {"error", {{"code", 3}, {"message", "Image was rejected."}}}};
    // Each case gives the model bytes, the file name, a setup step run after the cloud is reset,
    // the expected HTTP-like code, message, final activity, whether the model was staged and the
    // model and image upload counts.
    const Case cases[] = {
        {"mesh over the triangle limit", testing::corpus_file("terrain.glb"), "terrain.glb", [] {}, 422,
         HasSubstr("has 31,422 triangles"), "Mesh Limit Exceeded", true, 0, 0},
        {"texture over the size limit", fbx_with_texture_of(21'000'000), "Robot.fbx", [] {}, 413,
         "Texture \"Skin.png\" is 21.0 MB, over Roblox's 20 MB per-texture upload limit. Reduce the texture resolution or "
         "compression quality and try again.",
         "Size Limit Exceeded: Model Retained", true, 0, 0},
        {"not signed in", testing::corpus_file("Box.glb"), "Box.glb", [this] { testing::run(io_, tokens_.clear()); }, 400,
         "No Roblox creator was found. Sign in to Roblox, set ROBLOX_CREATOR_ID, or pass creatorId in /import.",
         "Studio Insertion Failed: Model Retained", true, 0, 0},
        {"staging folder cannot be written", testing::corpus_file("Box.glb"), "Box.glb",
         [&] {
             // Replacing the staging folder with a regular file makes the staged save fail, so the
             // import ends before any upload.
             fs::remove_all(staging);
             testing_support::write_file(staging, "a file where the folder belongs");
         },
         500,
         StartsWith("Could not save model to Staging: "), "Import Failed", false, 0, 0},
        // The first texture that fails ends the others, which Roblox keeps busy for seconds: the fourth
        // is never uploaded.
        {"texture failed at Roblox", two_material_glb(), "Robot.glb",
         [&] {
             // Resets the cloud again, so status answers are served for images: the second reports
             // the rejection while the third and fourth stay delayed by 5 s.
             prepare_cloud({{"operation_polls", 1}});
             cloud_->faults("GET", "/assets/v1/operations/*",
                            Json::array({Json::object(),
                                         {{"status", 200}, {"content_type", "application/json"}, {"body", failed_image.dump()}},
                                         {{"delay", 5}}, {{"delay", 5}}}));
         },
         400, MatchesRegex("Failed to upload (color|metalness|roughness) texture: Image was rejected\\."),
         "Studio Insertion Failed: Model Retained", true, 1, 3},
        // Not a BridgeError: the upload history cannot be written after the model went up.
        {"history cannot be written", testing::corpus_file("Box.glb"), "Box.glb", [&] { fs::create_directories(history); },
         400, StartsWith("filesystem error"), "Studio Insertion Failed: Model Retained", true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare_cloud({{"operation_polls", 0}});
        // arrange runs after the default reset, so a case that calls prepare_cloud itself
        // overrides it.
        c.arrange();
        const Seen seen = transfer(c.model, c.file, std::string(files::extension_of(c.file)));
        // Undoes the staging and history setups so the next case starts with a writable staging
        // folder and history file.
        if (fs::is_regular_file(staging)) fs::remove(staging);
        fs::remove_all(history);

        // file_transfer_complete is only expected when the model was staged; the staging failure
        // reports import_complete straight away.
        if (c.staged) {
            EXPECT_THAT(seen.types(), ElementsAre("file_transfer_complete", "import_complete", "file_loaded"));
        } else {
            EXPECT_THAT(seen.types(), ElementsAre("import_complete", "file_loaded"));
        }
        const Json& result = seen.result();
        EXPECT_EQ(seen.payload("file_loaded"), result);
        std::vector<std::string> keys;
        for (const auto& [key, value] : result.items()) keys.push_back(key);
        // A failed result has no assetId, studio or scene fields, and both retainedPath and
        // stagedPath are present, even when null.
        EXPECT_THAT(keys, ElementsAre("fileId", "success", "status", "message", "errorMessage", "code", "retainedPath", "stagedPath"));
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["status"], "failed");
        EXPECT_THAT(result["message"].get<std::string>(), c.message);
        EXPECT_EQ(result["errorMessage"], result["message"]);
        EXPECT_EQ(result["code"], c.code);
        EXPECT_EQ(result["retainedPath"], result["stagedPath"]);
        if (c.staged) {
            EXPECT_TRUE(fs::is_regular_file(result["stagedPath"].get<std::string>()));
        } else {
            EXPECT_TRUE(result["stagedPath"].is_null());
        }
        EXPECT_EQ(seen.upload_names("Model").size(), c.model_uploads);
        EXPECT_EQ(seen.upload_names("Image").size(), c.image_uploads);
        ASSERT_FALSE(seen.events.empty());
        // The final event repeats the result's message after "Import failed: ".
        EXPECT_EQ(seen.events.back(), "Import failed: " + result["message"].get<std::string>());
        EXPECT_EQ(std::pair(seen.last.progress, seen.last.activity), std::pair(0.0, std::string(c.activity)));
    }
}

TEST_F(ImportPipelineTest, ModelsWithoutReadableMaterialsUploadAlone) {
    struct Case {
        const char* corpus;
        const char* file;
        const char* type;
    } cases[] = {
        {"box.obj", "box.obj", "obj"},
        {"BoxTextured.gltf", "BoxTextured.gltf", "gltf"},
        {"BoxTextured.gltf", "BoxTextured.glb", "glb"},  // a glTF document under a GLB name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        prepare_cloud({{"operation_polls", 0}});
        // None of these sources yields readable materials, including a glTF document sent under a
        // .glb name.
        const Seen seen = transfer(testing::corpus_file(c.corpus), c.file, c.type);
        EXPECT_EQ(seen.result()["success"], true);
        EXPECT_THAT(seen.upload_names("Image"), IsEmpty());
        ASSERT_EQ(seen.jobs.size(), 1u);
        EXPECT_EQ(seen.jobs[0]["materials"], Json::array());
        EXPECT_EQ(seen.jobs[0]["animations"], Json::array());
        // Besides uploading no images, the import never announces a texture step.
        EXPECT_THAT(seen.events, Not(Contains(StartsWith("Uploading 1 textures"))));
    }
}

TEST_F(ImportPipelineTest, TextureNamesKeepTheirSuffixWithinFiftyCharacters) {
    std::string display_name;
    // 60 emoji of four UTF-8 bytes each; the limit below counts characters, not bytes.
    for (int i = 0; i < 60; ++i) display_name += "\U0001F600";
    const Seen seen = transfer(testing::corpus_file("BoxTextured.glb"), display_name + ".glb", "glb");
    ASSERT_EQ(seen.result()["success"], true);
    std::string expected;
    // 42 emoji plus the 8 characters of "_1_color" make exactly 50, so the name is shortened and
    // the suffix is kept.
    for (int i = 0; i < 42; ++i) expected += "\U0001F600";
    EXPECT_THAT(seen.upload_names("Image"), ElementsAre(expected + "_1_color"));
    // Only the uploaded image names are shortened; the Studio job keeps the full display name.
    EXPECT_EQ(seen.jobs[0]["displayName"], display_name);
    // BoxTextured has one material, which the job applies to every part.
    EXPECT_EQ(seen.jobs[0]["materials"][0]["applyToAll"], true);
    // _texture_upload_name joins the base name, the material number and the texture kind with
    // underscores.
    EXPECT_EQ(_texture_upload_name("Robot", 12, "metalness"), "Robot_12_metalness");
}

TEST_F(ImportPipelineTest, AClientThatLeavesAfterItsLastChunkEndsTheImportOnceStaged) {
    // The staging thread is busy until the client has closed the connection, so the client is surely
    // gone when the copy is saved.
    Options options;
    options.hold_worker_until_client_leaves = true;
    // The 19 bytes fit in one 1000-byte chunk; the client then closes without waiting for any
    // answer.
    const Seen seen = script(Json::array({{{"file", {{"data", "glTF but not really"}, {"name", "robot.glb"}, {"type", "glb"},
                                                     {"chunk_size", 1000}}}},
                                          {{"close", true}}}),
                             options);
    // The events stop at staging: no "Starting import" follows once the client is gone.
    EXPECT_THAT(seen.events, ElementsAre("Receiving robot.glb", StartsWith("Transfer received in "),
                                         StartsWith("Staged model at ")));
    const std::vector<fs::path> kept = staged_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(seen.events.back(), "Staged model at " + kept[0].string());
    // The monitor is left at the staging step's progress and activity because nothing later ran.
    EXPECT_EQ(std::pair(seen.last.progress, seen.last.activity), std::pair(0.38, std::string("Saving model to Staging")));
    // Nothing reached the cloud, neither the model nor any image.
    EXPECT_THAT(seen.uploads, IsEmpty());
}

}  // namespace
}  // namespace zelvo::dcc
