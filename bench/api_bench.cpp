// The local HTTP API benchmark. Run without arguments, it hands over to bench/api_bench.py, which measures
// the bridge's start-up and idle memory, the Studio plugin's poll with a large ready job, and /status
// against the same route on FastAPI + uvicorn.
//
// With `--serve` it is a bridge whose Studio queue holds one ready job of 32 clips at the pose budget:
// the application that create_app assembles, served by the real HTTP server on 127.0.0.1 (port 0). It
// prints "port <n> job <bytes>" once serving and ends on SIGINT or SIGTERM, printing then the event
// loop's longest stall: the largest gap between two ticks of a 10 ms timer on the loop, in ms, the part of
// it the loop's thread waited for a CPU, and the longest gap of the loop's own work (see loop_probe.hpp).
#include "loop_probe.hpp"

#include "bridge/assembly.hpp"
#include "studio/studio_jobs.hpp"
#include "support/http_server.hpp"
#include "support/numbers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using zelvo::Json;

constexpr int CLIPS = 32;
constexpr int BONES = 50;
constexpr int POSE_BUDGET = 25000;
constexpr int KEYFRAMES = POSE_BUDGET / BONES;

// A clip of the baked format at the pose budget, with pose values of the width real ones have.
Json synthetic_clip(int index) {
    Json bones = Json::array();
    for (int b = 0; b < BONES; ++b) bones.push_back(Json{{"name", "Bone_" + std::to_string(b)}, {"parent", b - 1}});
    Json keyframes = Json::array();
    unsigned seed = 12345u + static_cast<unsigned>(index);
    const auto value = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return zelvo::numbers::round_decimal((static_cast<double>(seed % 2000000u) - 1000000.0) / 1000003.0, 7);
    };
    for (int k = 0; k < KEYFRAMES; ++k) {
        Json transforms = Json::array();
        Json easing = Json::array();
        for (int b = 0; b < BONES; ++b) {
            transforms.push_back(Json::array({value(), value(), value(), value(), value(), value(), value()}));
            easing.push_back("linear");
        }
        keyframes.push_back(Json{{"time", zelvo::numbers::round_decimal(k / 30.0, 6)},
                                 {"transforms", std::move(transforms)},
                                 {"easing", std::move(easing)}});
    }
    return Json{{"name", "Clip " + std::to_string(index)}, {"source", "GLB"},
                {"duration", zelvo::numbers::round_decimal((KEYFRAMES - 1) / 30.0, 6)}, {"looped", true},
                {"bones", std::move(bones)}, {"keyframes", std::move(keyframes)}, {"warnings", Json::array()}};
}

// Ticks every 10 ms until the timer is cancelled.
asio::awaitable<void> probe(asio::steady_timer& timer, zelvo::bench::LoopProbe& loop) {
    loop.tick();
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(10));
        const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        loop.tick();
    }
}

int serve() {
    asio::io_context io(1);
    auto jobs = std::make_shared<zelvo::StudioJobStore>();
    Json clips = Json::array();
    for (int c = 0; c < CLIPS; ++c) clips.push_back(synthetic_clip(c));
    const zelvo::StudioJobPtr job = jobs->create("9000001", "Benchmark", Json::array(), 3.571428571428571, std::move(clips));

    zelvo::bridge::AppParts parts;
    zelvo::Settings settings = zelvo::Settings::from_env();
    settings.port = 0;
    settings.dcc_port = 0;
    parts.settings = settings;
    parts.studio_jobs = jobs;
    const auto app = zelvo::bridge::create_app(io, std::move(parts));

    zelvo::http::HttpServer* running = nullptr;
    zelvo::http::Lifespan lifespan = app->lifespan();
    lifespan.startup = [&, startup = std::move(lifespan.startup)]() -> asio::awaitable<void> {
        co_await startup();
        std::printf("port %u job %zu\n", static_cast<unsigned>(running->port()), job->shared_text->size() + job->version_text->size());
        std::fflush(stdout);
    };
    zelvo::http::HttpServer server(io, "127.0.0.1", 0, app->router(), std::move(lifespan));
    running = &server;
    asio::steady_timer ticks(io);
    zelvo::bench::LoopProbe loop;
    asio::co_spawn(io, probe(ticks, loop), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        ticks.cancel();
        server.stop();
    });
    server.run();
    const auto ms = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("longest tick gap %.1f waiting %.1f own %.1f\n", ms(loop.longest().length), ms(loop.longest().waiting),
                ms(loop.longest_own().own()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--serve") return serve();
    // The driver gets this program's path and every argument given here.
    std::string script = ZELVO_SOURCE_DIR "/bench/api_bench.py";
    std::vector<char*> args = {const_cast<char*>("/usr/bin/python3"), script.data()};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("could not start bench/api_bench.py");
    return 1;
}
