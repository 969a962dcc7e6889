/*
 * Builds the bridge's parts from settings and optional injected parts and exposes them through
 * BridgeApp. Impl's constructor wires the stores, the HTTP client, OAuth, the creator resolver
 * and, unless an import service is given, the whole import pipeline with the DCC server. The
 * router and the lifespan then give the event loop its routes and a startup and shutdown pair. Two
 * thread pools carry the heavy work and are joined before any member is destroyed.
 */
#include "bridge/assembly.hpp"

#include "api/routes.hpp"
#include "core/monitor.hpp"
#include "dcc/dcc_server.hpp"
#include "importing/history.hpp"
#include "importing/jobs.hpp"
#include "importing/model_source.hpp"
#include "importing/retention.hpp"
#include "importing/service.hpp"
#include "localization/localization.hpp"
#include "roblox/creator.hpp"
#include "roblox/oauth.hpp"
#include "roblox/roblox_client.hpp"
#include "roblox/secret_store.hpp"
#include "roblox/token_provider.hpp"
#include "studio/studio_jobs.hpp"
#include "support/http_client.hpp"
#include "support/websocket_listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <system_error>
#include <utility>

namespace zelvo::bridge {
namespace asio = boost::asio;
namespace {

// Size of the workers pool, which runs the token writer strand, the assets client, the import
// service and the DCC server's work.
constexpr std::size_t STAGING_WORKER_THREADS = 2;

template <typename T>
std::shared_ptr<T> given_or_new(std::shared_ptr<T> given) {
    return given ? std::move(given) : std::make_shared<T>();
}

}  // namespace

std::filesystem::path legacy_client_secret_file() {
    return app_data_dir() / "oauth-client-secret.bin";
}

std::optional<std::string> _resolve_client_secret(const Settings& settings) {
    // Only an existing file is cleared: clearing also asks the platform's secret store to forget its
    // key, a needless round trip to the keyring on every start.
    const std::filesystem::path legacy = legacy_client_secret_file();
    std::error_code ignored;
    // symlink_status makes a dangling link count as present too; a failed check is treated as
    // absent.
    if (std::filesystem::exists(std::filesystem::symlink_status(legacy, ignored))) SecretStore(legacy).clear();
    // The secret used is always the one from the settings; the legacy file is only cleared.
    return settings.oauth_client_secret;
}

OAuthParts build_oauth(const Settings& settings, http::HttpClient& http, asio::any_io_executor writer) {
    OAuthEndpoints endpoints{settings.oauth_authorize_url, settings.oauth_token_url, settings.oauth_revoke_url,
                             settings.oauth_resources_url, settings.oauth_userinfo_url};
    auto client = std::make_unique<OAuthClient>(http, settings.oauth_client_id.value_or(""),
                                                _resolve_client_secret(settings).value_or(""),
                                                settings.oauth_redirect_uri, settings.oauth_scopes,
                                                std::move(endpoints));
    // The token provider writes through a strand on the workers pool, so its writes run one at a
    // time.
    auto tokens = std::make_unique<TokenProvider>(*client, SecretStore(settings.oauth_token_file), std::move(writer));
    return {std::move(client), std::move(tokens)};
}

// Members in the order of assembly, so that they are destroyed in the reverse order.
struct BridgeApp::Impl {
    // Members are constructed in declaration order, not in the order of this list: workers exists
    // before build_oauth uses it, and oauth before the resolver's lambdas capture its token
    // provider.
    Impl(asio::io_context& loop, AppParts& parts)
        : io(loop),
          settings(parts.settings ? std::move(*parts.settings) : Settings::from_env()),
          studio_jobs(given_or_new(std::move(parts.studio_jobs))),
          history(given_or_new(std::move(parts.history))),
          monitor(given_or_new(std::move(parts.monitor))),
          localization(given_or_new(std::move(parts.localization))),
          http_client(io, http::HttpClientOptions{settings.request_timeout_seconds}),
          oauth(build_oauth(settings, http_client, asio::make_strand(workers))),
          resolver(settings, nullptr, [tokens = oauth.tokens.get()] { return tokens->current_user_id(); },
                   [tokens = oauth.tokens.get()] { return tokens->current_username(); }),
          service(std::move(parts.service)) {
        // An injected service skips the pipeline, leaving no DCC server and so no listener.
        if (!service) build_import_pipeline();
        context.emplace(api::ApiContext{settings, *oauth.client, *oauth.tokens, resolver, *service, *history, *monitor,
                                   *studio_jobs, *localization, std::move(parts.open_browser),
                                   oauth.tokens->requires_reauthorization()
                                       ? std::optional<std::string>(CREATOR_PERMISSION_REQUIRED_MESSAGE)
                                       : std::nullopt});
    }

    ~Impl() {
        // Joining here lets queued work still use service, the DCC server and staging; the pools
        // are declared early, so they would otherwise be destroyed after those members.
        workers.join();
        spool_writer.join();
    }

    void build_import_pipeline() {
        model_source.emplace(http_client, settings.max_download_bytes);
        staging.emplace();
        const auto moved = staging->migrate_legacy();
        if (!moved.empty()) {
            // One moved model gives "Moved 1 staged model to …", three give "Moved 3 staged models
            // to …".
            monitor->record("Moved " + std::to_string(moved.size()) + " staged model" + (moved.size() == 1 ? "" : "s") +
                            " to " + staging->directory().string());
        }
        assets.emplace(http_client, *oauth.tokens, workers.get_executor(), settings.roblox_open_cloud_url);
        // staging is passed as a raw pointer; it is declared before service and dcc_server, so it
        // outlives both.
        service = std::make_shared<importing::ImportService>(resolver, *model_source, *assets, jobs, *history, *monitor,
                                                              &*staging, workers.get_executor());
        dcc_server.emplace(*service, *model_source, settings.max_download_bytes, studio_jobs.get(), *monitor,
                           settings.texture_upload_concurrency, settings.model_scale, &*staging, workers.get_executor(),
                           spool_writer.get_executor());
    }

    asio::awaitable<void> startup() {
        monitor->set_server("starting");
        if (dcc_server) {
            try {
                // The listener is opened only when the pipeline built a DCC server.
                listener.emplace(io.get_executor(), dcc_server->handler());
                listener->open(dcc::dcc_listener_options(settings));
            } catch (const std::system_error& e) {
                // On failure the half-built listener is dropped, the error is recorded for the
                // monitor, and the exception is rethrown to fail startup.
                listener.reset();
                monitor->set_server("error", e.what());
                throw;
            }
        }
        monitor->set_server("running");
        co_return;
    }

    asio::awaitable<void> shutdown() {
        // Closing the listener closes every DCC connection and waits for their handlers, and with them
        // for the imports they started.
        if (listener) co_await listener->close();
        monitor->set_server("stopped");
        // The HTTP client is closed only after the listener has drained, so imports still running
        // can use it until then.
        http_client.close();
    }

    asio::io_context& io;
    const Settings settings;
    asio::thread_pool workers{STAGING_WORKER_THREADS};
    asio::thread_pool spool_writer{1};  // received chunks to disk, beside the CPU-heavy work above
    importing::JobStore jobs;
    std::shared_ptr<StudioJobStore> studio_jobs;
    std::shared_ptr<importing::UploadHistory> history;
    std::shared_ptr<BridgeMonitor> monitor;
    std::shared_ptr<localization::LocalizationStore> localization;
    http::HttpClient http_client;
    OAuthParts oauth;
    CreatorResolver resolver;
    std::optional<importing::ModelSource> model_source;
    std::optional<importing::StagingStore> staging;
    std::optional<RobloxAssetsClient> assets;
    std::shared_ptr<importing::ImportService> service;
    std::optional<dcc::DccBridgeServer> dcc_server;
    std::optional<WebSocketListener> listener;
    std::optional<api::ApiContext> context;
};

BridgeApp::BridgeApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeApp::~BridgeApp() = default;

const Settings& BridgeApp::settings() const {
    return impl_->settings;
}

BridgeMonitor& BridgeApp::monitor() const {
    return *impl_->monitor;
}

http::Router BridgeApp::router() {
    http::Router router;
    api::add_browser_policy(router, impl_->settings.host);
    api::add_routes(router, *impl_->context);
    return router;
}

http::Lifespan BridgeApp::lifespan() {
    // Both callbacks hold a raw Impl pointer, so the BridgeApp must outlive the lifespan.
    return {[impl = impl_.get()] { return impl->startup(); }, [impl = impl_.get()] { return impl->shutdown(); }};
}

std::uint16_t BridgeApp::dcc_port() const {
    // 0 when there is no listener: no DCC server, startup not yet run, or the listener failed to
    // open.
    return impl_->listener ? impl_->listener->port() : 0;
}

std::vector<std::string> BridgeApp::running_imports() const {
    return impl_->dcc_server ? impl_->dcc_server->running_imports() : std::vector<std::string>();
}

void BridgeApp::stop_imports() {
    if (impl_->dcc_server) impl_->dcc_server->stop_imports();
}

std::unique_ptr<BridgeApp> create_app(asio::io_context& io, AppParts parts) {
    // parts is passed by reference, so Impl moves out of it the pieces it takes.
    return std::make_unique<BridgeApp>(std::make_unique<BridgeApp::Impl>(io, parts));
}

}  // namespace zelvo::bridge
