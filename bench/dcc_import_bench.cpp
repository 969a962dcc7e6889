// The DCC import benchmark. Run without arguments, it hands over to bench/dcc_import_bench.py, which
// runs it again in the two modes below and prints the figures.
//
// `--serve CLOUD_URL ACCESS_TOKEN`: the bridge's DCC link and import pipeline with their real
// collaborators on 127.0.0.1, uploading to the (fake) cloud at CLOUD_URL with that token, and a Studio
// plugin played on the loop that completes each job. It prints "port <n>", takes one import and, on
// SIGTERM, prints one JSON line: the time of each step from the last chunk's acknowledgement to the
// Studio job, the event loop's longest stall (the largest gap between two ticks of a 10 ms timer while the
// import ran, with the part of it the loop's thread spent waiting for a CPU, and the longest gap of the
// loop's own work: see loop_probe.hpp) and the peak resident set.
//
// `--serve CLOUD_URL ACCESS_TOKEN LEVEL FILTER`: the same, writing PNGs with that deflate level and row
// filter (none, sub, up, average, paeth or adaptive) instead of the product's setting.
// `--png-encode GLB LEVEL FILTER`: extracts the GLB's materials as the import does (decoding each texture
// and writing it as PNG with that effort) and prints one JSON line: the CPU time and wall time of the
// extraction, the bytes of the PNGs in all and of the largest.
// `--write-pbr-model PATH`: writes the 4-material GLB with 4096 x 4096 textures to PATH.
// `--write-fbx-model PATH MESHES`: writes a binary FBX of MESHES grid meshes (about 1.9 MB each) to PATH.
#include "fbx_models.hpp"
#include "loop_probe.hpp"
#include "pbr_models.hpp"

#include "core/config.hpp"
#include "core/monitor.hpp"
#include "dcc/dcc_server.hpp"
#include "formats/glb_materials.hpp"
#include "importing/history.hpp"
#include "importing/jobs.hpp"
#include "importing/model_source.hpp"
#include "importing/retention.hpp"
#include "importing/service.hpp"
#include "roblox/creator.hpp"
#include "roblox/fake_protector.hpp"
#include "roblox/oauth.hpp"
#include "roblox/roblox_client.hpp"
#include "roblox/token_provider.hpp"
#include "studio/studio_jobs.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/image_codec.hpp"
#include "support/task_group.hpp"
#include "support/websocket_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace zelvo;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t MAX_BYTES = 100 * 1024 * 1024;
constexpr auto PROBE_INTERVAL = 10ms;
constexpr auto PLUGIN_INTERVAL = 1ms;

// The monitor's events with the moment each was recorded: the monitor asks its wall clock once per event.
struct EventClock {
    std::mutex mutex;
    std::vector<Clock::time_point> stamps;

    std::chrono::system_clock::time_point operator()() {
        std::lock_guard lock(mutex);
        stamps.push_back(Clock::now());
        return std::chrono::system_clock::now();
    }
};

struct Measures {
    bench::LoopProbe loop;
    std::optional<Clock::time_point> job_created;
    bool finished = false;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool ended(const std::vector<std::string>& events) {
    for (const std::string& e : events)
        if (e.find("  Import completed in ") != std::string::npos || e.find("  Import failed: ") != std::string::npos) return true;
    return false;
}

// Ticks every 10 ms, keeps the largest gap between two ticks, and ends once the import has ended.
asio::awaitable<void> probe(BridgeMonitor& monitor, Measures& measures) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    measures.loop.tick();
    while (!measures.finished) {
        timer.expires_after(PROBE_INTERVAL);
        co_await timer.async_wait(asio::use_awaitable);
        measures.loop.tick();
        measures.finished = ended(monitor.events());
    }
}

// The Studio plugin: polls every millisecond, notes when the job appeared and reports it inserted.
asio::awaitable<void> plugin(StudioJobStore& jobs, BridgeMonitor& monitor, Measures& measures) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!measures.finished) {
        jobs.record_poll(STUDIO_PROTOCOL_VERSION);
        monitor.note_studio_plugin_poll();
        if (const StudioJobPtr job = jobs.next_ready()) {
            if (!measures.job_created) measures.job_created = Clock::now();
            jobs.complete(job->id, true, "Inserted.");
        }
        timer.expires_after(PLUGIN_INTERVAL);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The steps between the events that bound them, from the last chunk's acknowledgement to the job.
Json report(const std::vector<std::string>& events, const std::vector<Clock::time_point>& stamps, const Measures& measures) {
    const std::pair<const char*, const char*> bounds[] = {
        {"Transfer received in ", "staging"},
        {"Staged model at ", "file_transfer_complete sent"},
        {"Starting import: ", "preparation and extraction"},
        {"Found ", "texture checks and preparation"},
        {"Uploading model to Roblox", "model upload"},
        {"Model ready in ", "texture uploads"},
        {"Textures ready in ", "Studio job creation"},
    };
    // Where each step starts, in order.
    std::vector<std::pair<Clock::time_point, std::string_view>> starts;
    for (std::size_t i = 0; i < events.size() && i < stamps.size(); ++i) {
        const std::string_view text = std::string_view(events[i]).substr(events[i].find("  ") + 2);
        for (const auto& [event, next_step] : bounds)
            if (text.starts_with(event)) starts.emplace_back(stamps[i], next_step);
    }
    Json steps = Json::array();
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
        steps.push_back(Json::array({starts[i].second, ms(starts[i + 1].first - starts[i].first)}));
    if (!starts.empty() && measures.job_created)
        steps.push_back(Json::array({starts.back().second, ms(*measures.job_created - starts.back().first)}));
    // The step in which a gap ended.
    const auto during = [&](Clock::time_point end) {
        std::string_view stalled_in = "before the import";
        for (const auto& [stamp, step] : starts)
            if (stamp < end) stalled_in = step;
        return stalled_in;
    };
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Json{{"steps", std::move(steps)},
                {"total_ms", !starts.empty() && measures.job_created ? Json(ms(*measures.job_created - starts.front().first)) : Json(nullptr)},
                {"longest_tick_gap_ms", ms(measures.loop.longest().length)},
                {"longest_tick_gap_waiting_ms", ms(measures.loop.longest().waiting)},
                {"longest_tick_gap_step", during(measures.loop.longest().end)},
                {"longest_own_gap_ms", ms(measures.loop.longest_own().own())},
                {"longest_own_gap_running_ms", ms(measures.loop.longest_own().running)},
                {"longest_own_gap_step", during(measures.loop.longest_own().end)},
                {"peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0}};
}

int serve(const std::string& cloud_url, const std::string& access_token) {
    const fs::path scratch = fs::temp_directory_path() / ("zelvo-dcc-import-bench-" + std::to_string(::getpid()));
    asio::io_context io;
    asio::thread_pool workers(2);
    asio::thread_pool spool_writer(1);
    http::HttpClient http(io, {.timeout_seconds = 90});
    OAuthClient oauth(http, "zelvo-bench", "", "http://localhost:5331/oauth/callback", DEFAULT_OAUTH_SCOPES,
                      {.authorize_url = cloud_url + "/oauth/v1/authorize",
                       .token_url = cloud_url + "/oauth/v1/token",
                       .revoke_url = cloud_url + "/oauth/v1/token/revoke",
                       .resources_url = cloud_url + "/oauth/v1/token/resources",
                       .userinfo_url = cloud_url + "/oauth/v1/userinfo"});
    OAuthTokens signed_in;
    signed_in.access_token = access_token;
    signed_in.expires_at = wall_clock_seconds() + 900;
    signed_in.user_id = "1234567";
    TokenProvider tokens(oauth, SecretStore(scratch / "oauth-tokens.bin", std::make_shared<testing::TaggingProtector>()),
                         workers.get_executor(), signed_in);
    const Settings settings;
    CreatorResolver resolver(settings, nullptr, [&] { return tokens.current_user_id(); }, [] { return std::nullopt; });
    RobloxAssetsClient assets(http, tokens, workers.get_executor(), cloud_url);
    importing::JobStore jobs;
    importing::UploadHistory history(scratch / "upload-history.json");
    EventClock event_clock;
    BridgeMonitor monitor(Clock::now, std::ref(event_clock));
    importing::StagingStore staging(scratch / "staging");
    importing::ModelSource source(http, MAX_BYTES);
    importing::ImportService service(resolver, source, assets, jobs, history, monitor, &staging, workers.get_executor());
    StudioJobStore studio_jobs;
    dcc::DccBridgeServer server(service, source, MAX_BYTES, &studio_jobs, monitor, settings.texture_upload_concurrency,
                                settings.model_scale, &staging, workers.get_executor(), spool_writer.get_executor());
    WebSocketListener listener(io.get_executor(), server.handler());
    listener.open({.hosts = {"127.0.0.1"},
                   .port = 0,
                   .max_message_bytes = MAX_BYTES + dcc::MESSAGE_SIZE_ALLOWANCE,
                   .origin_allowed = dcc::dcc_origin_allowed});
    std::printf("port %u\n", static_cast<unsigned>(listener.port()));
    std::fflush(stdout);

    Measures measures;
    asio::co_spawn(io, plugin(studio_jobs, monitor, measures), asio::detached);
    asio::co_spawn(io, probe(monitor, measures), asio::detached);
    asio::signal_set signals(io, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { asio::co_spawn(io, listener.close(), asio::detached); });
    io.run();
    std::vector<Clock::time_point> stamps;
    {
        std::lock_guard lock(event_clock.mutex);
        stamps = event_clock.stamps;
    }
    std::printf("%s\n", json_text::to_wire(report(monitor.events(), stamps, measures)).c_str());
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}

constexpr std::array<std::pair<std::string_view, image::PngFilter>, 6> PNG_FILTERS{{
    {"none", image::PngFilter::none},
    {"sub", image::PngFilter::sub},
    {"up", image::PngFilter::up},
    {"average", image::PngFilter::average},
    {"paeth", image::PngFilter::paeth},
    {"adaptive", image::PngFilter::adaptive},
}};

void use_png_effort(const char* level, std::string_view filter_name) {
    const auto* filter = std::find_if(PNG_FILTERS.begin(), PNG_FILTERS.end(), [&](const auto& f) { return f.first == filter_name; });
    if (filter == PNG_FILTERS.end()) throw std::invalid_argument("no such PNG filter: " + std::string(filter_name));
    image::set_png_effort({std::stoi(level), filter->second});
}

double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

int png_encode(const char* glb_path) {
    const std::string glb = files::read_file(glb_path).value();
    const double cpu_start = cpu_ms();
    const Clock::time_point start = Clock::now();
    const std::vector<formats::PbrMaterial> materials = formats::extract_materials(glb);
    const Clock::duration wall = Clock::now() - start;
    const double cpu = cpu_ms() - cpu_start;
    std::size_t bytes = 0, largest = 0;
    for (const formats::PbrMaterial& material : materials) {
        for (const auto& [kind, texture] : material.textures()) {
            bytes += texture->content.size();
            largest = std::max(largest, texture->content.size());
        }
    }
    std::printf("%s\n", json_text::to_wire(Json{{"cpu_ms", cpu}, {"wall_ms", ms(wall)}, {"bytes", bytes}, {"largest", largest}}).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--serve") return serve(argv[2], argv[3]);
    if (argc == 6 && std::string_view(argv[1]) == "--serve") {
        use_png_effort(argv[4], argv[5]);
        return serve(argv[2], argv[3]);
    }
    if (argc == 5 && std::string_view(argv[1]) == "--png-encode") {
        if (VIPS_INIT(argv[0])) return 1;
        use_png_effort(argv[3], argv[4]);
        return png_encode(argv[2]);
    }
    if (argc == 3 && std::string_view(argv[1]) == "--write-pbr-model") {
        if (VIPS_INIT(argv[0])) return 1;
        files::write_file_atomic(argv[2], bench::materials_glb("jpeg"));
        return 0;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--write-fbx-model") {
        files::write_file_atomic(argv[2], bench::fbx_model(std::stoi(argv[3])).bytes);
        return 0;
    }
    std::string script = ZELVO_SOURCE_DIR "/bench/dcc_import_bench.py";
    std::vector<char*> driver{const_cast<char*>("/usr/bin/python3"), script.data()};
    driver.insert(driver.end(), argv, argv + argc);  // this program, then the driver's own options
    driver.push_back(nullptr);
    execv(driver[0], driver.data());
    std::perror("could not start bench/dcc_import_bench.py");
    return 1;
}
