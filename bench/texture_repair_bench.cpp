// The repair of an over-large JPEG texture (8192 x 6000 -> 4096 x 3000, quality 95, optimised Huffman
// tables) against the same steps done by Pillow (python3-pil) in the same run: wall time and peak RSS of
// each, in a process of its own, and the PSNR of our output against Pillow's.
//
//   texture_repair_bench [--runs=N]
//   texture_repair_bench --repair IN OUT     (child mode: prepares IN for upload and writes OUT)
#include "formats/corpus.hpp"
#include "formats/glb_document.hpp"
#include "roblox/texture_limits.hpp"
#include "support/files.hpp"

#include <vips/vips8>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawn so both children inherit this process's environment.
extern char** environ;

namespace {

using namespace zelvo;
namespace fs = std::filesystem;

// The repair brings this 8192 x 6000 input down to 4096 x 3000, the size the Pillow script also
// asks for.
constexpr int WIDTH = 8192;
constexpr int HEIGHT = 6000;

// The same steps as prepare_texture_for_upload, in Pillow.
constexpr const char* PILLOW_REPAIR = R"(import sys
from PIL import Image
image = Image.open(sys.argv[1])
image = image.convert("RGB")
image = image.resize((4096, 3000), Image.LANCZOS)
image.save(sys.argv[2], "JPEG", quality=95, optimize=True)
)";

// Figures of one child: wall seconds from spawn to reap, and CPU time and peak RSS from the rusage
// that wait4 returns, ru_maxrss counted in kilobytes on Linux.
struct Run {
    double seconds;
    double cpu_seconds;  // user + system
    long peak_rss_kb;
};

// args is taken by value because argv needs writable char pointers into it; posix_spawn does no
// PATH search, so args[0] must be a path.
Run run_child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The clock starts before the spawn, so process start-up, the Python interpreter's included,
    // is part of the wall time.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    // Converts a timeval to seconds: 1 s and 250000 us give 1.25.
    const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss};
}

// A photographic 8192 x 6000 JPEG: the corpus helmet's color map scaled up, with grain.
std::string large_photo() {
    const std::string helmet_file = testing::corpus_file("DamagedHelmet.glb");
    const formats::GlbDocument helmet = formats::read_glb(helmet_file);
    // Image 0 of the helmet is its color map; its bytes are the slice of the binary chunk its
    // buffer view names, from offset 0 when byteOffset is absent.
    const Json& view = helmet.document["bufferViews"][helmet.document["images"][0]["bufferView"].get<std::size_t>()];
    const std::string_view jpeg = helmet.binary.substr(view.value("byteOffset", std::size_t{0}), view["byteLength"].get<std::size_t>());
    const vips::VImage source = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    const vips::VImage grain = vips::VImage::gaussnoise(WIDTH, HEIGHT, vips::VImage::option()->set("sigma", 4.0));
    // Width and height scale separately, so the map is stretched to exactly 8192 x 6000: a 2048 x
    // 2048 source gets 4.0 across and about 2.93 down. gaussnoise centres on 128, so subtracting
    // 128 leaves zero-mean grain before the cast back to 8 bits.
    const vips::VImage photo = (source.resize(static_cast<double>(WIDTH) / source.width(),
                                              vips::VImage::option()->set("vscale", static_cast<double>(HEIGHT) / source.height())) +
                                grain - 128)
                                   .cast(VIPS_FORMAT_UCHAR)
                                   .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    VipsBlob* blob = photo.jpegsave_buffer(vips::VImage::option()->set("Q", 92));
    std::size_t size = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
    std::string bytes(data, size);
    // The blob is released only after its bytes are copied into the string.
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// Peak signal-to-noise ratio over every pixel and band: an MSE of 6.5 gives 10 log10(65025 / 6.5),
// about 40.0 dB.
double psnr(const fs::path& a, const fs::path& b) {
    const vips::VImage first = vips::VImage::new_from_file(a.c_str()).cast(VIPS_FORMAT_DOUBLE);
    const vips::VImage second = vips::VImage::new_from_file(b.c_str()).cast(VIPS_FORMAT_DOUBLE);
    const vips::VImage difference = first - second;
    const double mse = (difference * difference).avg();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Exits 1 when the repair gives no notice or leaves the bytes unchanged, which run_child turns
// into an exception, so a run that changed nothing stops the benchmark.
int repair_child(const char* in, const char* out) {
    const ImageFile source{"photo.jpg", "image/jpeg", *files::read_file(in)};
    const PreparedTexture prepared = prepare_texture_for_upload(source, "Texture \"photo\"");
    if (!prepared.notice || prepared.image.content == source.content) return 1;
    files::write_file_atomic(out, prepared.image.content);
    return 0;
}

// With an even count this takes the upper middle value; runs is at least 1, so the vector is never
// empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // libvips starts before either mode; the parent needs it for the photo and the PSNR.
    if (VIPS_INIT(argv[0])) return 1;
    if (argc == 4 && std::string_view(argv[1]) == "--repair") return repair_child(argv[2], argv[3]);
    int runs = 3;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--runs=")) runs = std::max(1, std::atoi(argv[i] + 7));

    char dir_template[] = "/tmp/zelvo-texture-bench-XXXXXX";
    const char* made = ::mkdtemp(dir_template);
    if (!made) throw std::runtime_error("cannot create a temporary directory");
    const fs::path dir = made;
    const fs::path input = dir / "photo.jpg", ours = dir / "ours.jpg", theirs = dir / "pillow.jpg";
    files::write_file_atomic(input, large_photo());
    std::printf("Input: %dx%d JPEG, %.1f MB; %d runs each, alternating\n", WIDTH, HEIGHT,
                static_cast<double>(fs::file_size(input)) / 1e6, runs);

    std::vector<double> our_times, pillow_times, our_cpu, pillow_cpu, our_rss, pillow_rss;
    for (int i = 0; i < runs; ++i) {
        // Each run times ours then Pillow back to back, so both see much the same machine load;
        // canonical turns the /proc/self/exe link into the binary's real path.
        const Run mine = run_child({fs::canonical("/proc/self/exe"), "--repair", input, ours});
        const Run pillow = run_child({"/usr/bin/python3", "-c", PILLOW_REPAIR, input, theirs});
        our_times.push_back(mine.seconds);
        our_cpu.push_back(mine.cpu_seconds);
        pillow_cpu.push_back(pillow.cpu_seconds);
        our_rss.push_back(static_cast<double>(mine.peak_rss_kb));
        pillow_times.push_back(pillow.seconds);
        pillow_rss.push_back(static_cast<double>(pillow.peak_rss_kb));
    }
    const double t_ours = median(our_times), t_pillow = median(pillow_times);
    const double m_ours = median(our_rss) / 1024.0, m_pillow = median(pillow_rss) / 1024.0;
    std::printf("bridge (libvips): %.3f s (CPU %.3f s), peak RSS %.0f MiB, output %.2f MB\n", t_ours, median(our_cpu), m_ours,
                static_cast<double>(fs::file_size(ours)) / 1e6);
    std::printf("Pillow:           %.3f s (CPU %.3f s), peak RSS %.0f MiB, output %.2f MB\n", t_pillow, median(pillow_cpu), m_pillow,
                static_cast<double>(fs::file_size(theirs)) / 1e6);
    // Both outputs are those of the last run, since every run overwrites ours.jpg and pillow.jpg;
    // a speed-up above 1 and a memory ratio below 1 favour ours.
    std::printf("speed-up %.2fx (target >= 3x), memory %.2f of Pillow's (target <= 0.5), PSNR against Pillow's output %.2f dB\n",
                t_pillow / t_ours, m_ours / m_pillow, psnr(ours, theirs));
    fs::remove_all(dir);
    return 0;
}
