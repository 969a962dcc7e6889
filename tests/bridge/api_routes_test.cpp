// The assembled application in process: the Studio plugin routes against jobs the test queues itself,
// and the start-up and shut-down of the lifespan.
#include "bridge/assembly.hpp"
#include "core/monitor.hpp"
#include "importing/history.hpp"
#include "importing/jobs.hpp"
#include "importing/model_source.hpp"
#include "importing/service.hpp"
#include "localization/localization.hpp"
#include "roblox/creator.hpp"
#include "roblox/oauth.hpp"
#include "roblox/roblox_client.hpp"
#include "roblox/token_provider.hpp"
#include "studio/studio_jobs.hpp"
#include "support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <unistd.h>

namespace zelvo::bridge {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs the loop until the task has ended; other work, such as a listener's accept loop, stays pending.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // The future rethrows the task's exception from get(), which is what EXPECT_THROW sees when
    // startup fails.
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // A previous run may have left the context stopped, and restart() lets run_one() process
    // handlers again. Stepping one handler at a time, rather than calling run(), returns as soon
    // as the task is done even while an accept loop keeps the context busy.
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return future.get();
}

// Each test gets its own directory, named after the test and the process id, so concurrent runs do
// not share token, history or localization files.
class ApiRoutes : public ::testing::Test {
protected:
    ApiRoutes() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("zelvo-api-" + std::string(test->name()) + "-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Port 0 lets the system pick a free port, which app_->dcc_port() then reports.
        settings_.dcc_port = 0;
        settings_.oauth_client_id = "zelvo-test-client";
        settings_.oauth_token_file = dir_ / "oauth-tokens.bin";
    }

    // The app is destroyed before its directory is removed, and a failed removal is ignored rather
    // than failing the test.
    ~ApiRoutes() override {
        app_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The parts share the fixture's jobs_ and monitor_, so a test can queue jobs and read the
    // monitor that the routes change.
    AppParts parts() {
        AppParts parts;
        parts.settings = settings_;
        parts.studio_jobs = jobs_;
        parts.monitor = monitor_;
        parts.history = std::make_shared<importing::UploadHistory>(dir_ / "history.json");
        parts.localization = std::make_shared<localization::LocalizationStore>(dir_ / "localization.json");
        return parts;
    }

    // Must run before call(), which goes through the router taken from the assembled app.
    void assemble(AppParts given) {
        app_ = create_app(io_, std::move(given));
        router_ = app_->router();
    }

    // A content type is set only for a non-empty body, so an empty body goes out with neither.
    http::Response call(std::string method, std::string target, std::string body = {}) {
        http::Request request = http::make_request(std::move(method), std::move(target));
        if (!body.empty()) request.headers.add("content-type", "application/json");
        request.body = std::move(body);
        return run(io_, router_.handle(request));
    }

    // A status mismatch is reported with the body but the body is parsed anyway, so a non-JSON
    // body still throws.
    Json call_json(std::string method, std::string target, std::string body = {}, int status = 200) {
        const http::Response response = call(std::move(method), std::move(target), std::move(body));
        EXPECT_EQ(response.status, status) << response.body_text();
        return Json::parse(response.body_text());
    }

    Json poll(std::string_view query) { return call_json("GET", "/api/studio/jobs/next" + std::string(query)); }

    fs::path dir_;
    Settings settings_;
    asio::io_context io_;
    std::shared_ptr<StudioJobStore> jobs_ = std::make_shared<StudioJobStore>();
    std::shared_ptr<BridgeMonitor> monitor_ = std::make_shared<BridgeMonitor>();
    std::unique_ptr<BridgeApp> app_;
    http::Router router_;
};

TEST_F(ApiRoutes, JobsReachCurrentPluginsOneAtATimeUntilCompleted) {
    assemble(parts());
    const StudioJobPtr first = jobs_->create("101", "First", Json::array({{{"name", "Body"}}}), 3.571428571428571);
    const StudioJobPtr second = jobs_->create("102", "Second");

    const http::Response answer = call("GET", "/api/studio/jobs/next?protocol=6");
    // The reply is the cached job text followed by its version text, joined without re-serializing
    // the job.
    EXPECT_THAT(answer.body_text(),
                ::testing::StartsWith(R"({"ok":true,"job":)" + *first->shared_text + *first->version_text + ","));
    EXPECT_EQ(std::count(answer.body_parts.begin(), answer.body_parts.end(), first->shared_text), 1)
        << "the job's cached text goes out as it is, not copied per poll";
    // Polling leaves the job queued: the same job comes back until it is completed. A protocol
    // below 6, or a heartbeat-only poll even on protocol 100, receives no job.
    EXPECT_EQ(poll("?protocol=6")["job"]["id"], first->id) << "a poll does not take the job";
    EXPECT_EQ(poll("?protocol=5")["job"], nullptr) << "older plugins never receive jobs";
    EXPECT_EQ(poll("?protocol=100&heartbeatOnly=1")["job"], nullptr);

    // An unknown "extra" field is ignored, and a false success marks the job failed with the given
    // message. The next poll then serves the second job.
    const Json failed = call_json("POST", "/api/studio/jobs/" + first->id + "/complete",
                                  R"({"success": false, "message": "No place is open.", "extra": 1})");
    EXPECT_EQ(failed["ok"], true);
    EXPECT_EQ(failed["job"]["state"], "failed");
    EXPECT_EQ(failed["job"]["message"], "No place is open.");
    EXPECT_EQ(poll("?protocol=6")["job"]["id"], second->id);

    const Json done = call_json("POST", "/api/studio/jobs/" + second->id + "/complete", R"({"success": true})");
    EXPECT_EQ(done["job"]["state"], "complete");
    // Without a message, the completed job's message is the empty string.
    EXPECT_EQ(done["job"]["message"], "");
    EXPECT_EQ(poll("?protocol=6")["job"], nullptr);
}

TEST_F(ApiRoutes, OnlyCurrentPluginsCountAsAliveAndCompatible) {
    assemble(parts());
    jobs_->create("101", "Waiting");
    // A protocol-5 poll neither marks the plugin online nor counts as compatible, unless 5 is
    // passed as the accepted protocol.
    EXPECT_EQ(poll("?protocol=5")["job"], nullptr);
    EXPECT_FALSE(monitor_->studio_plugin_online());
    EXPECT_FALSE(jobs_->has_compatible_poll());
    EXPECT_TRUE(jobs_->has_compatible_poll(5));

    // "true" works for heartbeatOnly just as "1" does, and this heartbeat alone makes the plugin
    // online and compatible.
    EXPECT_EQ(poll("?protocol=6&heartbeatOnly=true")["job"], nullptr);
    EXPECT_TRUE(monitor_->studio_plugin_online());
    EXPECT_TRUE(jobs_->has_compatible_poll());
    // The connected flag in each poll mirrors the monitor's DCC connection state at the time of
    // that poll.
    EXPECT_FALSE(poll("?protocol=6")["zelvoConnected"]);
    monitor_->set_dcc_connected(true);
    EXPECT_TRUE(poll("?protocol=6")["zelvoConnected"]);
}

// A fresh job is created for each body. Null, 2, a missing success, a null message, an array,
// malformed JSON and an empty body get 422. The strings "yes" and "off", 1 and 0.0 are accepted,
// so the value is converted rather than required to be a boolean. The online flag turns true at
// the first accepted body and stays true.
TEST_F(ApiRoutes, CompletionBodiesAreValidatedBeforeAnythingHappens) {
    assemble(parts());
    // Refused bodies first: they must leave the job alone and count as no heartbeat.
    const struct {
        std::string body;
        int status;
    } cases[] = {
        {R"({"success": null})", 422},  {R"({"success": 2})", 422},  {R"({"message": "m"})", 422},
        {R"({"success": true, "message": null})", 422},               {R"([true])", 422},
        {R"({"success": tru)", 422},    {"", 422},
        {R"({"success": "yes"})", 200}, {R"({"success": 1})", 200},  {R"({"success": 0.0})", 200},
        {R"({"success": "off", "message": "m"})", 200},
    };
    for (const auto& c : cases) {
        const StudioJobPtr job = jobs_->create("1", "Job");
        const http::Response response = call("POST", "/api/studio/jobs/" + job->id + "/complete", c.body);
        EXPECT_EQ(response.status, c.status) << c.body << " -> " << response.body;
        EXPECT_EQ(jobs_->get(job->id)->state != StudioJobState::ready, c.status == 200) << c.body;
        EXPECT_EQ(monitor_->studio_plugin_online(), c.status == 200) << c.body;
    }
    // A fresh monitor, wired in by reassembling, makes the unknown-job check start from offline
    // again.
    monitor_ = std::make_shared<BridgeMonitor>();
    assemble(parts());
    EXPECT_EQ(call("POST", "/api/studio/jobs/unknown/complete", R"({"success": true})").status, 404);
    EXPECT_TRUE(monitor_->studio_plugin_online()) << "a report of an unknown job is still a heartbeat";
}

// Without a window, show answers raised false and queues no focus request. With one, it queues
// exactly one request, which the first consume takes.
TEST_F(ApiRoutes, ShowRaisesTheWindowOnlyWhenThereIsOne) {
    assemble(parts());
    EXPECT_EQ(call_json("POST", "/api/studio/app/show")["raised"], false);
    EXPECT_FALSE(monitor_->consume_focus_request());
    monitor_->set_window_present(true);
    EXPECT_EQ(call_json("POST", "/api/studio/app/show"),
              Json({{"ok", true}, {"raised", true}, {"message", "Zelvo Roblox Bridge window raised."}}));
    EXPECT_TRUE(monitor_->consume_focus_request());
    EXPECT_FALSE(monitor_->consume_focus_request());
}

// The hook returning false still leaves the login reply a success, and "open_browser=FALSE" is
// matched regardless of case and opens nothing.
TEST_F(ApiRoutes, SignInStartOpensTheBrowserUnlessTheClientOpensIt) {
    std::vector<std::string> opened;
    AppParts given = parts();
    given.open_browser = [&opened](const std::string& url) {
        opened.push_back(url);
        return false;  // a failure to open is not the caller's problem
    };
    assemble(std::move(given));
    const Json started = call_json("GET", "/oauth/login");
    EXPECT_EQ(opened, std::vector<std::string>{started["authorizeUrl"].get<std::string>()});
    call_json("GET", "/oauth/login?open_browser=FALSE");
    EXPECT_EQ(opened.size(), 1u);
}

// Startup opens the DCC listener on a system-chosen port and shutdown closes it, with the monitor
// reporting each.
TEST_F(ApiRoutes, TheLifespanOpensAndClosesTheDccListener) {
    assemble(parts());
    const http::Lifespan lifespan = app_->lifespan();
    run(io_, lifespan.startup());
    EXPECT_EQ(monitor_->snapshot().server, "running");
    ASSERT_NE(app_->dcc_port(), 0);
    {
        // The connect completes through the listening socket's backlog even though run() is not
        // driving the accept loop. The scope closes the probe before shutdown.
        asio::ip::tcp::socket probe(io_);
        probe.connect({asio::ip::make_address("127.0.0.1"), app_->dcc_port()});
    }
    run(io_, lifespan.shutdown());
    EXPECT_EQ(monitor_->snapshot().server, "stopped");
}

TEST_F(ApiRoutes, ADccPortInUseIsAServerError) {
    // Holding an acceptor on the port makes the app's bind fail, which is expected as a
    // std::system_error from startup.
    asio::ip::tcp::acceptor taken(io_, {asio::ip::make_address("127.0.0.1"), 0});
    settings_.dcc_port = taken.local_endpoint().port();
    assemble(parts());
    EXPECT_THROW(run(io_, app_->lifespan().startup()), std::system_error);
    const BridgeSnapshot state = monitor_->snapshot();
    EXPECT_EQ(state.server, "error");
    // The monitor's error carries the operating system's text, and the port reads 0 because no
    // listener stayed bound.
    EXPECT_THAT(state.error.value_or(""), ::testing::HasSubstr("in use"));
    EXPECT_EQ(app_->dcc_port(), 0);
}

// With a service given in the parts, startup and shutdown still report running and stopped, but no
// DCC listener is opened and the port stays 0.
TEST_F(ApiRoutes, AnInjectedServiceRunsWithoutDccListener) {
    http::HttpClient client(io_, {});
    OAuthClient oauth(client, "", "", "http://localhost:5331/oauth/callback");
    TokenProvider tokens(oauth, SecretStore(dir_ / "service-tokens.bin"), io_.get_executor());
    CreatorResolver resolver(settings_);
    importing::ModelSource source(client, 1024);
    RobloxAssetsClient assets(client, tokens, io_.get_executor());
    importing::JobStore operations;
    importing::UploadHistory history(dir_ / "service-history.json");
    auto service = std::make_shared<importing::ImportService>(resolver, source, assets, operations, history,
                                                              *monitor_, nullptr, io_.get_executor());
    AppParts given = parts();
    given.service = service;
    assemble(std::move(given));

    const http::Lifespan lifespan = app_->lifespan();
    run(io_, lifespan.startup());
    EXPECT_EQ(monitor_->snapshot().server, "running");
    EXPECT_EQ(app_->dcc_port(), 0);
    run(io_, lifespan.shutdown());
    EXPECT_EQ(monitor_->snapshot().server, "stopped");
}

}  // namespace
}  // namespace zelvo::bridge
