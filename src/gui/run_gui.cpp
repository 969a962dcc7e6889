/*
 * Runs the bridge window. run_gui takes the single-instance guard, creates the application and, if
 * another instance holds the guard, shows a warning and returns 0. BridgeGui wires the monitor,
 * localization store, server runner, local API client and account session into the window's
 * services. run refuses to start when a port is taken; otherwise it starts the server, account
 * polling and refresh ticks, then the event loop until close() quits it.
 */
#include "gui/run_gui.hpp"

#include "api/browser.hpp"
#include "core/monitor.hpp"
#include "formats/mesh_validation.hpp"
#include "gui/bridge_window.hpp"
#include "gui/port_probe.hpp"
#include "gui/qt_style.hpp"
#include "gui/server_runner.hpp"
#include "importing/retention.hpp"
#include "localization/localization.hpp"
#include "platform/desktop_process.hpp"
#include "platform/executable.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"
#include "platform/studio_launch.hpp"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include <filesystem>
#include <iostream>

namespace zelvo::gui {

namespace {

namespace fs = std::filesystem;

// Where the program's resource files are installed; the working directory when none was found.
fs::path resource_directory() { return platform::resource_root().value_or(fs::path()); }

// The first existing icon file the toolkit accepts; a rejected one ends the search.
void apply_window_icon(QApplication& app) {
    // The search ends at the first existing file, whether or not the toolkit accepts it.
    for (const fs::path& candidate : resource_candidates(resource_directory(), "app.ico")) {
        std::error_code error;
        if (!fs::is_regular_file(candidate, error)) continue;
        const QIcon icon(qtext(platform::path_text(candidate)));
        // An icon with no available sizes is one the toolkit could not read.
        if (!icon.availableSizes().isEmpty()) app.setWindowIcon(icon);
        return;
    }
}

// The warning of a refused start, also echoed on standard error for a console that started the program.
void warn_refused(const QString& title, const QString& message) {
    std::cerr << "zelvo-roblox-bridge: " << message.toStdString() << std::endl;
    QMessageBox::warning(nullptr, title, message);
}

// The window, its server and its account session, from construction to close.
class BridgeGui {
public:
    // Members initialise in declaration order, which puts monitor_ and localization_ before
    // runner_, and api_ before account_, which these initialisers need.
    explicit BridgeGui(const Settings& settings)
        : settings_(settings),
          monitor_(std::make_shared<BridgeMonitor>()),
          localization_(std::make_shared<localization::LocalizationStore>()),
          runner_(settings, monitor_, localization_),
          api_(std::make_shared<LocalApiClient>(local_api_base(settings.host, settings.port))),
          account_(std::make_shared<AccountSession>(api_)) {
        WindowServices services;
        services.monitor = monitor_;
        services.localization = localization_;
        services.account = account_;
        services.icons = load_node_icons(node_icon_candidates(resource_directory()));
        services.open_url = api::open_in_browser;
        services.launch_studio = [] { platform::launch_roblox_studio(api::open_in_browser); };
        services.open_retained_folder = [] { platform::open_directory(importing::default_staging_dir()); };
        // The dialog lambdas read window_ only when called, after it has been assigned below.
        services.warn = [this](const QString& title, const QString& message) {
            QMessageBox::warning(window_.get(), title, message);
        };
        services.fail = [this](const QString& title, const QString& message) {
            QMessageBox::critical(window_.get(), title, message);
        };
        window_ = std::make_unique<BridgeWindow>(std::move(services));
        // The window's close hands control to close(), which stops everything and quits the
        // application.
        window_->set_close_request_handler([this] { close(); });
    }

    int run(QApplication& app) {
        // Both ports are probed before anything is started, so a conflict leaves no server
        // running.
        const std::vector<int> occupied = listening_ports(settings_.host, {settings_.port, settings_.dcc_port});
        if (!occupied.empty()) return show_port_conflict(occupied);
        monitor_->set_window_present(true);
        monitor_->record(std::string(formats::QUELLFORM_GUIDANCE));
        runner_.start();
        window_->set_started(true);
        account_->start_polling();
        // The first refresh tick runs before show(), so the window first appears with current
        // state.
        window_->start_refreshing();
        window_->show();
        // Blocks until QApplication::quit, called from close().
        return app.exec();
    }

private:
    // The dialog for ports in use; exit status 0 when the occupant is this bridge, 1 for another program.
    int show_port_conflict(const std::vector<int>& occupied) {
        bool bridge = false;
        // Identity is asked only when the main port is taken; if only the DCC port is taken, the
        // occupant counts as another program.
        if (std::find(occupied.begin(), occupied.end(), settings_.port) != occupied.end()) {
            const auto answer = api_->send("GET", "/status", BRIDGE_IDENTITY_TIMEOUT);
            bridge = answer && is_bridge_status(*answer);
        }
        const std::string locale = localization_->snapshot().locale;
        const localization::TemplateValues ports{{"ports", ports_text(occupied)}};
        const char* title = bridge ? "bridge_already_running_title" : "bridge_ports_in_use_title";
        const char* message = bridge ? "bridge_already_running" : "bridge_ports_in_use";
        window_->hide();
        warn_refused(qtext(localization::translate(locale, title)),
                     qtext(localization::translate(locale, message, ports)));
        account_->close();
        api_->close();
        window_.reset();
        // 0 when the occupant is this bridge, 1 otherwise.
        return bridge ? 0 : 1;
    }

    // The account session and refresh stop before the server does, and the API client is closed
    // last so any later request fails at once.
    void close() {
        account_->close();
        window_->stop_refreshing();
        window_->hide();
        runner_.stop();
        api_->close();
        QApplication::quit();
    }

    Settings settings_;
    std::shared_ptr<BridgeMonitor> monitor_;
    std::shared_ptr<localization::LocalizationStore> localization_;
    ServerRunner runner_;
    std::shared_ptr<LocalApiClient> api_;
    std::shared_ptr<AccountSession> account_;
    std::unique_ptr<BridgeWindow> window_;
};

// QApplication keeps references to argc and argv, so they live in static storage for the whole
// run.
int qt_argc = 1;
char qt_program[] = "zelvo-roblox-bridge";
char* qt_argv[] = {qt_program, nullptr};

}  // namespace

int run_gui(const Settings& settings) {
    // The guard lives until run_gui returns, so it is held during the whole event loop.
    std::optional<platform::SingleInstanceGuard> guard =
        platform::acquire_single_instance_guard(platform::WINDOWS_SINGLE_INSTANCE_MUTEX);
    platform::enable_dpi_awareness();
    QApplication app(qt_argc, qt_argv);
    apply_window_icon(app);
    if (!guard) {
        // A temporary store is made only to read the locale for the warning.
        const std::string locale = localization::LocalizationStore().snapshot().locale;
        const localization::TemplateValues ports{
            {"ports", ports_text({settings.port, settings.dcc_port})}};
        warn_refused(qtext(localization::translate(locale, "bridge_already_running_title")),
                     qtext(localization::translate(locale, "bridge_already_running", ports)));
        return 0;
    }
    std::unique_ptr<BridgeGui> gui;
    // A construction failure is reported with exit status 1; exceptions from run() are not caught
    // here.
    try {
        gui = std::make_unique<BridgeGui>(settings);
    } catch (const std::exception& e) {
        std::cerr << "zelvo-roblox-bridge: error: cannot assemble the bridge: " << e.what() << std::endl;
        return 1;
    }
    return gui->run(app);
}

}  // namespace zelvo::gui
