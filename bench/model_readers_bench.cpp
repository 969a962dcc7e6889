// Model reader figures on generated files: binary FBX reading throughput and triangle counting against
// `assimp info` on the same ~200 MB file, and GLB triangle counting time and peak RSS on a ~100 MB file
// whose BIN chunk the count must never touch.
//
//   model_readers_bench [--assimp-runs=N] [--inputs=DIR] [benchmark flags]
//       --inputs=DIR writes the generated files to DIR and keeps them (default: a temporary directory)
//   model_readers_bench --count-glb FILE     (child mode: counts a memory-mapped GLB, prints its figures)
//
// Times are wall-clock and CPU (user + system) medians; on a busy machine the CPU figures compare better.
#include "fbx_models.hpp"

#include "formats/fbx_document.hpp"
#include "formats/mesh_validation.hpp"
#include "formats/model_builders.hpp"
#include "support/files.hpp"
#include "support/json_text.hpp"
#include "support/mapped_file.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// Handed to posix_spawnp so each child starts with this process's environment, including the PATH
// that the search for assimp uses.
extern char** environ;

namespace {

using namespace zelvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- inputs --------------------------------------------------------------------------------------

constexpr int FBX_MESHES = 105;       // about 200 MB with compressed arrays
constexpr int GLB_MESHES = 200;
// 100 MiB, 104857600 bytes; split over the 200 meshes, each mesh's buffer view is 104857600 / 200
// = 524288 bytes.
constexpr std::size_t GLB_BIN_BYTES = std::size_t{100} << 20;

// Where the FBX was written and the triangle count the generator reports for it, which main only
// prints.
struct FbxInput {
    fs::path path;
    std::int64_t triangles = 0;
};

// The whole file is built in memory first, and its triangle count comes from the generator, not
// from reading the file back.
FbxInput write_fbx(const fs::path& dir) {
    bench::FbxModel model = bench::fbx_model(FBX_MESHES);
    FbxInput input{dir / "generated.fbx", model.triangles};
    testing::write_file(input.path, model.bytes);
    return input;
}

fs::path write_glb(const fs::path& dir) {
    // Each mesh: one indexed triangle list whose accessors point into the BIN chunk.
    constexpr std::size_t VIEW_BYTES = GLB_BIN_BYTES / GLB_MESHES;
    // A buffer with no uri, which glTF takes as the GLB's own BIN chunk, so its byteLength has to
    // match the chunk written below.
    const Json buffer = {{"byteLength", GLB_BIN_BYTES}};
    Json document = {{"asset", {{"version", "2.0"}}}, {"buffers", Json::array({buffer})}};
    for (std::size_t m = 0; m < GLB_MESHES; ++m) {
        // Views tile the buffer without overlap: mesh 3's view starts at 3 * 524288 = 1572864.
        document["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", m * VIEW_BYTES}, {"byteLength", VIEW_BYTES}});
        // Indices as 32-bit unsigned integers (glTF component type 5125): 524288 / 8 = 65536 of
        // them, 4 bytes each, fill the first half of the view.
        document["accessors"].push_back({{"bufferView", m}, {"componentType", 5125}, {"type", "SCALAR"},
                                         {"count", VIEW_BYTES / 8}});
        // Positions as float VEC3 (component type 5126), 12 bytes each, start at mid-view: 524288
        // / 24 = 21845 of them take 262140 of the 262144 bytes left.
        document["accessors"].push_back({{"bufferView", m}, {"byteOffset", VIEW_BYTES / 2}, {"componentType", 5126},
                                         {"type", "VEC3"}, {"count", VIEW_BYTES / 24}});
        // Accessor numbers follow the push order above: mesh m owns accessor 2m for indices and 2m
        // + 1 for positions.
        const Json primitive = {{"indices", 2 * m}, {"attributes", {{"POSITION", 2 * m + 1}}}};
        document["meshes"].push_back({{"name", "Part" + std::to_string(m)}, {"primitives", Json::array({primitive})}});
    }
    std::string json = document.dump();
    // GLB chunks must be 4-byte aligned, so the JSON is padded with spaces: a 10-byte text gets (4
    // - 2) % 4 = 2, a 12-byte text (4 - 0) % 4 = 0.
    json.append((4 - json.size() % 4) % 4, ' ');
    std::string bin(GLB_BIN_BYTES, '\0');
    // A fixed seed makes the BIN bytes the same on every run; they are arbitrary words, not
    // coherent indices or positions. 100 MiB is a multiple of 8, so the loop fills every byte.
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i + 8 <= bin.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bin.data() + i, &word, 8);
    }
    const fs::path path = dir / "generated.glb";
    testing::write_file(path, testing::glb::write({{testing::glb::JSON, json}, {testing::glb::BIN, std::move(bin)}}));
    return path;
}

// --- helpers -------------------------------------------------------------------------------------

// Runs a program to its end and returns what it printed on standard output.
std::string run_child(const std::vector<std::string>& args) {
    // The child's standard output becomes the pipe's write end, and the child closes its copy of
    // the read end so that end is held only here.
    int pipe_fds[2] = {-1, -1};
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    // The parent's write end was closed just above, so read returns 0 once the child closes its
    // output rather than waiting forever; if spawning failed, the loop ends at once.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // Spawn failure is checked only after the pipe is drained, so both descriptors are closed on
    // this path too.
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A non-zero exit or death by a signal throws, and whatever was read is dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    return output;
}

struct ProcessFigures {
    double wall_seconds = 0;
    double cpu_seconds = 0;
    long max_rss_kib = 0;
};

// One run of a command under /usr/bin/time, which forks it from its own small process: a peak RSS read
// here would start from this process's own high-water mark.
ProcessFigures measure_process(const fs::path& dir, std::vector<std::string> command) {
    // GNU time writes wall seconds, user seconds, system seconds and maximum RSS in KiB to this
    // file; each run overwrites the same report.
    const fs::path report = dir / "time.txt";
    command.insert(command.begin(), {"/usr/bin/time", "-f", "%e %U %S %M", "-o", report.string()});
    run_child(command);
    const auto text = files::read_file(report);
    double wall = 0, user = 0, system = 0;
    long rss = 0;
    if (!text || std::sscanf(text->c_str(), "%lf %lf %lf %ld", &wall, &user, &system, &rss) != 4)
        throw std::runtime_error("no figures from /usr/bin/time");
    // CPU time is user plus system, e.g. 1.2 s + 0.3 s = 1.5 s.
    return {wall, user + system, rss};
}

// The high-water mark of this process's own memory (VmHWM), unlike ru_maxrss, which a spawned child
// inherits from its parent.
long own_peak_rss_kib() {
    // Returns -1 when the file or the VmHWM line is missing; otherwise atol skips the blanks after
    // the 6-character label and stops at the kB unit.
    const auto status = files::read_file("/proc/self/status");
    if (!status) return -1;
    const auto at = status->find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 6);
}

// Takes a copy to sort; an even count averages the two middle values, so {1, 3, 5, 7} gives 4.
// Every caller passes a non-empty vector.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Medians {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// Keeps the median times of every benchmark while printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Only the median aggregate row is kept; with ReportAggregatesOnly and five
            // repetitions, the per-repetition rows are not reported.
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            // GetTimeUnitMultiplier gives units per second, so for the millisecond benchmarks
            // to_ms = 1e3 / 1e3 = 1, while a microsecond run would get 1e3 / 1e6.
            const double to_ms = 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // Keyed by the registered name, which main looks up after the run.
            medians[run.run_name.function_name] = {run.GetAdjustedRealTime() * to_ms, run.GetAdjustedCPUTime() * to_ms};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Medians> medians;
};

// --- child mode: GLB counting in a fresh process -------------------------------------------------

int count_glb_child(const fs::path& path) {
    // Mapped once; the 20 timed counts reuse the mapping, and the mesh count kept is the last
    // one's.
    const auto file = MappedFile::open(path);
    std::vector<double> times;
    std::size_t meshes = 0;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        meshes = formats::mesh_triangle_counts(ModelFormat::glb, file->view()).size();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Three fields in exactly the order main's sscanf reads them; the peak is taken in this fresh
    // process, after every count.
    std::printf("%zu %.4f %ld\n", meshes, median(times), own_peak_rss_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode is checked before any input is generated, so the child only maps the file main
    // already wrote.
    if (argc == 3 && std::string_view(argv[1]) == "--count-glb") return count_glb_child(argv[2]);

    int assimp_runs = 3;
    std::optional<fs::path> kept_inputs;
    std::vector<char*> benchmark_args;
    // Starts at argv[0] because benchmark::Initialize expects the program name first; this
    // program's own flags are left out so the library never sees them.
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // 14 is the length of --assimp-runs=; a value of 0 or less, or non-numeric text, runs
        // assimp zero times.
        if (arg.starts_with("--assimp-runs=")) assimp_runs = std::atoi(argv[i] + 14);
        else if (arg.starts_with("--inputs=")) kept_inputs = fs::path(arg.substr(9));
        else benchmark_args.push_back(argv[i]);
    }

    fs::path dir;
    if (kept_inputs) {
        dir = *kept_inputs;
        fs::create_directories(dir);
    } else {
        // mkdtemp replaces the six Xs in place, so the array must be writable.
        char dir_template[] = "/tmp/zelvo-model-bench-XXXXXX";
        const char* made = ::mkdtemp(dir_template);
        if (!made) throw std::runtime_error("cannot create a temporary directory");
        dir = made;
    }

    std::cout << "Generating inputs in " << dir << " ...\n";
    const FbxInput fbx_input = write_fbx(dir);
    const fs::path glb_path = write_glb(dir);
    // The FBX is read wholly into memory so file reading stays out of the timed loops; the GLB is
    // mapped instead.
    const std::string fbx_content = *files::read_file(fbx_input.path);
    const double fbx_mb = static_cast<double>(fbx_content.size()) / 1e6;
    const auto glb = MappedFile::open(glb_path);
    std::printf("FBX: %.1f MB, %d meshes, %lld triangles, every array zlib-compressed\n", fbx_mb, FBX_MESHES,
                static_cast<long long>(fbx_input.triangles));
    std::printf("GLB: %.1f MB, %d meshes over a %zu MiB BIN chunk\n\n", static_cast<double>(glb->view().size()) / 1e6,
                GLB_MESHES, GLB_BIN_BYTES >> 20);

    // The lambdas capture these locals by reference; all stay alive until RunSpecifiedBenchmarks
    // returns.
    benchmark::RegisterBenchmark("read_binary/fbx", [&](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(formats::read_binary(fbx_content));
        // Bytes over iterations give the MB/s column; with one iteration per repetition this is
        // the file size once.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fbx_content.size()));
    })->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("mesh_triangle_counts/fbx", [&](benchmark::State& state) {
        for (auto _ : state) {
            const auto counts = formats::mesh_triangle_counts(ModelFormat::fbx, fbx_content);
            // A count for anything but 105 meshes marks the benchmark as failed.
            if (counts.size() != FBX_MESHES) state.SkipWithError("wrong mesh count");
        }
    })->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1)->ReportAggregatesOnly(true);
    // No fixed iteration count here, so the library chooses how many times to repeat the GLB count
    // in each repetition.
    benchmark::RegisterBenchmark("mesh_triangle_counts/glb", [&](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(formats::mesh_triangle_counts(ModelFormat::glb, glb->view()));
    })->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

    int benchmark_argc = static_cast<int>(benchmark_args.size());
    benchmark::Initialize(&benchmark_argc, benchmark_args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // operator[] reads zeros for a name that a filter flag kept from running.
    const Medians read = reporter.medians["read_binary/fbx"];
    const Medians count = reporter.medians["mesh_triangle_counts/fbx"];
    std::printf("\nread_binary: median %.0f ms wall, %.0f ms CPU: %.0f MB/s wall, %.0f MB/s CPU\n", read.wall_ms,
                read.cpu_ms, fbx_mb / (read.wall_ms / 1e3), fbx_mb / (read.cpu_ms / 1e3));
    std::printf("mesh_triangle_counts (FBX): median %.0f ms wall, %.0f ms CPU\n", count.wall_ms, count.cpu_ms);

    for (const bool raw : {false, true}) {
        std::vector<std::string> command = {"assimp", "info", fbx_input.path.string()};
        if (raw) command.push_back("-r");
        std::vector<double> wall, cpu;
        long rss = 0;
        for (int run = 0; run < assimp_runs; ++run) {
            const ProcessFigures figures = measure_process(dir, command);
            wall.push_back(figures.wall_seconds * 1e3);
            cpu.push_back(figures.cpu_seconds * 1e3);
            // The peak across runs is kept, not a median.
            rss = std::max(rss, figures.max_rss_kib);
        }
        // Empty when --assimp-runs is 0 or less, which leaves median nothing to pick from.
        if (wall.empty()) continue;
        // Ratios divide assimp's median by the FBX count's median: 3000 ms against 150 ms prints
        // 20.0x.
        std::printf("assimp info%s: median %.0f ms wall, %.0f ms CPU of %zu runs, peak RSS %.0f MiB -> counting is "
                    "%.1fx faster (wall), %.1fx (CPU)\n",
                    raw ? " -r" : "", median(wall), median(cpu), wall.size(), rss / 1024.0,
                    median(wall) / count.wall_ms, median(cpu) / count.cpu_ms);
    }

    // This binary runs again in child mode so the GLB's peak RSS is measured in a process that
    // never held the FBX bytes or the benchmarks' memory.
    const std::string child_output = run_child({"/proc/self/exe", "--count-glb", glb_path.string()});
    std::size_t meshes = 0;
    double glb_ms = 0;
    long glb_rss = 0;
    // If the child's output does not parse into all three fields, the GLB line is left out.
    if (std::sscanf(child_output.c_str(), "%zu %lf %ld", &meshes, &glb_ms, &glb_rss) == 3)
        std::printf("mesh_triangle_counts (GLB, %zu meshes, file memory-mapped in a fresh process): median %.3f ms, "
                    "peak RSS %.1f MiB for a %.0f MiB file\n",
                    meshes, glb_ms, glb_rss / 1024.0, static_cast<double>(glb->view().size()) / (1 << 20));

    // Inputs written to --inputs stay; only the temporary directory is removed.
    if (kept_inputs) return 0;
    fs::remove_all(dir);
    return 0;
}
