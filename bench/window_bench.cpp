// The desktop window's costs: from the start of the program to the first painted window (the bridge
// assembled as the window does it), and the 500 ms refresh tick with a full 100-line event log, both with
// an unchanged log and with one new event every tick, repaint included. Runs on Qt's offscreen platform
// unless a display is given.
#include "core/monitor.hpp"
#include "gui/bridge_window.hpp"
#include "gui/server_runner.hpp"
#include "localization/localization.hpp"

#include <QApplication>
#include <QEvent>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

using namespace zelvo;
using Clock = std::chrono::steady_clock;
// Set during static initialisation, before main runs, so the first-paint figure covers
// QApplication's start, the services and the window's construction.
const Clock::time_point PROGRAM_START = Clock::now();

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Answers every status poll as a signed-in account with a creator.
class CannedApi : public gui::LocalApiClient {
public:
    CannedApi() : LocalApiClient("http://127.0.0.1:1") {}
    // Every request, whatever its method, path or timeout, gets the same 200 answer without using
    // the address above.
    std::optional<gui::LocalAnswer> send(std::string_view, std::string_view, std::chrono::milliseconds) override {
        return gui::LocalAnswer{200, R"({"oauthConfigured": true, "connected": true, "creatorConfigured": true,
                                         "user_info": {"username": "bench"}})"};
    }
};

class FirstPaint : public QObject {
public:
    std::optional<Clock::time_point> at;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Keeps only the first paint's time, and returning false lets every event, paints
        // included, reach the window.
        if (event->type() == QEvent::Paint && !at) at = Clock::now();
        return false;
    }
};

// Takes samples by value to sort; with 1000 ticks the median is element 500 and p99 element 990.
void report(const char* name, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    std::printf("%-44s median %.3f ms  p99 %.3f ms  max %.3f ms  (%zu ticks)\n", name, samples[samples.size() / 2],
                samples[samples.size() * 99 / 100], samples.back(), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
    // HOME and the data directory point into a scratch directory removed at the end;
    // XDG_RUNTIME_DIR is set only if absent, as its 0 overwrite flag says.
    const std::filesystem::path home = std::filesystem::temp_directory_path() / "zelvo-window-bench";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 0);
    // The offscreen platform is chosen only without DISPLAY and only if QT_QPA_PLATFORM is not
    // already set.
    if (std::getenv("DISPLAY") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QApplication app(argc, argv);
    auto monitor = std::make_shared<BridgeMonitor>();
    auto localization = std::make_shared<localization::LocalizationStore>(home / "localization.json");
    Settings settings;
    settings.port = 0;
    settings.dcc_port = 0;
    gui::ServerRunner runner(settings, monitor, localization);
    auto account = std::make_shared<gui::AccountSession>(std::make_shared<CannedApi>());
    gui::WindowServices services;
    services.monitor = monitor;
    services.localization = localization;
    services.account = account;
    services.open_url = [](const std::string&) { return true; };
    services.launch_studio = [] {};
    services.open_retained_folder = [] {};
    services.warn = services.fail = [](const QString&, const QString&) {};
    gui::BridgeWindow window(services);
    FirstPaint first_paint;
    window.installEventFilter(&first_paint);
    window.show();
    while (!first_paint.at) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::printf("%-44s %.1f ms\n", "start to first painted window", ms(*first_paint.at - PROGRAM_START));

    // The status poll, DCC flag, progress and a full 100-line log give the window a busy state to
    // draw on every tick.
    account->poll_status();
    monitor->set_dcc_connected(true);
    monitor->set_progress(0.42, "Processing Upload...", "robot.glb");
    for (int i = 0; i < 100; ++i) monitor->record("Event number " + std::to_string(i) + " of a long import log line");
    const auto ticks = [&](bool new_event_each_tick) {
        std::vector<double> samples;
        for (int i = 0; i < 1000; ++i) {
            if (new_event_each_tick) monitor->record("Tick event " + std::to_string(i));
            const Clock::time_point start = Clock::now();
            // Each sample covers refresh and the events it queues, repaint included.
            window.refresh();
            QApplication::processEvents();
            samples.push_back(ms(Clock::now() - start));
        }
        return samples;
    };
    // One untimed refresh first, so the first tick's sample does not carry the work of the state
    // just set.
    window.refresh();
    QApplication::processEvents();
    report("refresh tick, 100-line log unchanged", ticks(false));
    report("refresh tick, 100-line log, one new event", ticks(true));
    // The runner stops before the scratch directory is deleted.
    runner.stop();
    std::filesystem::remove_all(home);
    return 0;
}
