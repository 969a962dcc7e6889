// The bridge window: header, account bar, connection flow, import progress and event log, refreshed from
// the monitor, the localization store and the account session every 500 ms.
#pragma once

#include "gui/account_session.hpp"
#include "gui/node_icons.hpp"
#include "gui/status_panels.hpp"

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QProgressBar;

namespace zelvo {
class BridgeMonitor;
namespace localization {
class LocalizationStore;
}
}  // namespace zelvo

namespace zelvo::gui {

class AccountBar;
class ConnectionCanvas;
class FlatButton;

inline constexpr std::chrono::milliseconds REFRESH_INTERVAL{500};

// What the window uses; tests hand in their own actions and dialogs.
struct WindowServices {
    std::shared_ptr<BridgeMonitor> monitor;
    std::shared_ptr<localization::LocalizationStore> localization;
    std::shared_ptr<AccountSession> account;
    std::optional<NodeIcons> icons;
    // Opens an address in the default browser: false when no browser accepted it; throws on an error.
    std::function<bool(const std::string& url)> open_url;
    // Start Roblox Studio and open the staging folder; each throws on failure with the message to show.
    std::function<void()> launch_studio;
    std::function<void()> open_retained_folder;
    // Modal dialogs: (title, message).
    std::function<void(const QString&, const QString&)> warn;
    std::function<void(const QString&, const QString&)> fail;
};

class BridgeWindow : public QWidget {
public:
    explicit BridgeWindow(WindowServices services, QWidget* parent = nullptr);
    ~BridgeWindow() override;

    // One refresh tick: locale, account bar, activity, connection flow, current file, progress, event
    // log, then the focus request of the Studio plugin.
    void refresh();
    // The first tick now, then one REFRESH_INTERVAL after each tick ends, until stop_refreshing().
    void start_refreshing();
    void stop_refreshing() { refreshing_ = false; }

    // Once the server runs, a locale change also refreshes the account bar.
    void set_started(bool started) { started_ = started; }

    // Restores, raises and focuses the window.
    void raise_window();

    // Called instead of closing when the user closes the window.
    void set_close_request_handler(std::function<void()> handler) { on_close_request_ = std::move(handler); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::string t(std::string_view key, const localization::TemplateValues& values = {}) const;
    void build();
    QWidget* build_header();
    QWidget* build_status_panel();
    QWidget* build_progress_panel();
    QWidget* build_log_header();
    QWidget* build_log();

    void sync_locale(bool force);
    void apply_locale();
    void refresh_account();
    void show_activity(const std::string& activity);
    void show_flow(const ConnectionFlow& flow);
    void refresh_events();
    void tick();

    void activate_node(int node);
    void open_url(std::string_view url, std::string_view label);
    void open_retained_folder();

    WindowServices services_;
    Translator translate_;
    std::string locale_;
    bool started_ = false;
    bool refreshing_ = false;
    std::function<void()> on_close_request_;

    AccountBar* account_bar_ = nullptr;
    ConnectionCanvas* canvas_ = nullptr;
    QLabel* status_heading_ = nullptr;
    QLabel* progress_heading_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* file_caption_ = nullptr;
    QLabel* file_value_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* activity_ = nullptr;
    QLabel* log_heading_ = nullptr;
    FlatButton* clear_button_ = nullptr;
    FlatButton* folder_button_ = nullptr;
    QPlainTextEdit* log_ = nullptr;

    std::optional<ActivityDisplay> activity_shown_;
    std::optional<int> percent_shown_;
    std::optional<std::string> file_shown_;
    EventLogText events_;
};

}  // namespace zelvo::gui
