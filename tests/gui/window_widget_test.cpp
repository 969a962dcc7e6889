// The window's widgets under the offscreen platform, driven by object name: the flat button, the account
// bar from canned /status answers, the canvas redrawn only on change, the log's scrolling and the locale.
#include "core/monitor.hpp"
#include "gui/bridge_window.hpp"
#include "gui/connection_canvas.hpp"
#include "gui/flat_button.hpp"
#include "gui/qt_style.hpp"
#include "localization/localization.hpp"

#include "gui/fake_local_api.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTest>

#include <filesystem>
#include <functional>
#include <thread>

namespace zelvo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The button's look is read back from its palette's Window and WindowText roles.
QColor background_of(const QWidget* widget) { return widget->palette().color(QPalette::Window); }
QColor text_of(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

// A left click, Return and Space each run the command once; the right click and the A key do not,
// which gives 3.
TEST(FlatButton, RunsItsCommandFromClicksAndKeysWhileEnabled) {
    int runs = 0;
    FlatButton button(QStringLiteral("Clear"), [&] { ++runs; });
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::RightButton);
    button.setFocus();
    QTest::keyClick(&button, Qt::Key_Return);
    QTest::keyClick(&button, Qt::Key_Space);
    QTest::keyClick(&button, Qt::Key_A);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(background_of(&button), color(colors::accent));
    EXPECT_EQ(text_of(&button), color(colors::background));

    // Hover is simulated by sending enter and leave events directly, so the real cursor position
    // plays no part.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(background_of(&button), color(colors::accent_hover));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_EQ(background_of(&button), color(colors::accent));
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
}

// The button keeps StrongFocus while disabled, so keys still reach it and the button itself must
// ignore them. Enabling it again restores the accent colour and clicks.
TEST(FlatButton, DisabledIgnoresClicksKeysAndHover) {
    int runs = 0;
    FlatButton button(QStringLiteral("Sign in"), [&] { ++runs; });
    button.show();
    button.set_button_enabled(false);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(button.focusPolicy(), Qt::StrongFocus) << "still reachable by keyboard focus";
    QTest::keyClick(&button, Qt::Key_Return);
    QTest::keyClick(&button, Qt::Key_Space);
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(background_of(&button), color(colors::track));
    EXPECT_EQ(text_of(&button), color(colors::muted));
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
    button.set_button_enabled(true);
    EXPECT_EQ(background_of(&button), color(colors::accent));
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    // Reset by the test after setup so that only the paints caused by later refreshes are counted.
    int paints = 0;

protected:
    // Returns false so the paint is still delivered; the filter only counts.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Builds a real window on fake services: URL, launcher and folder actions record into opened_, and
// dialogs record into dialogs_ as text, so nothing outside the process is opened or shown.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps the folder apart from other test processes running at once;
        // TearDown removes it.
        dir_ = fs::temp_directory_path() / ("zelvo-window-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        monitor_ = std::make_shared<BridgeMonitor>();
        localization_ = std::make_shared<localization::LocalizationStore>(dir_ / "localization.json");
        api_ = std::make_shared<FakeLocalApi>();
        // The session talks to the fake API, so each status answer is whatever the test last
        // passed to set_status.
        account_ = std::make_shared<AccountSession>(api_);
        WindowServices services;
        services.monitor = monitor_;
        services.localization = localization_;
        services.account = account_;
        // The URL is recorded even when browser_accepts_ is false; that flag only decides what the
        // window is told.
        services.open_url = [this](const std::string& url) {
            opened_.push_back(url);
            return browser_accepts_;
        };
        services.launch_studio = [this] {
            // A throw stands for the launcher failing; the window is expected to turn it into an
            // error dialog.
            if (studio_error_) throw std::runtime_error(*studio_error_);
            opened_.push_back("studio");
        };
        services.open_retained_folder = [this] {
            if (folder_error_) throw std::runtime_error(*folder_error_);
            opened_.push_back("folder");
        };
        // Dialogs are recorded as "warning <title>: <message>" or "error <title>: <message>" so
        // tests compare plain strings.
        services.warn = [this](const QString& title, const QString& message) {
            dialogs_.push_back("warning " + title.toStdString() + ": " + message.toStdString());
        };
        services.fail = [this](const QString& title, const QString& message) {
            dialogs_.push_back("error " + title.toStdString() + ": " + message.toStdString());
        };
        window_ = std::make_unique<BridgeWindow>(std::move(services));
        window_->show();
        // Waiting for exposure lets the offscreen window get its real size and paint before any
        // test measures or clicks.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        // opened_ and dialogs_ are declared after window_ and would be destroyed before it, so the
        // window, whose callbacks capture this, is destroyed first. It also goes before its
        // localization folder is removed.
        window_.reset();
        fs::remove_all(dir_);
    }

    template <typename T>
    T* child(const char* name) {
        // A missing child is reported by name, but null is still returned to the caller.
        T* found = window_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    std::string text(const char* name) { return child<QLabel>(name)->text().toStdString(); }
    // Sets the canned answer, has the session poll once, then refreshes the window, so the window
    // reads the new answer at once.
    void poll(const std::string& body) {
        api_->set_status(LocalAnswer{200, body});
        account_->poll_status();
        window_->refresh();
    }

    fs::path dir_;
    std::shared_ptr<BridgeMonitor> monitor_;
    std::shared_ptr<localization::LocalizationStore> localization_;
    std::shared_ptr<FakeLocalApi> api_;
    std::shared_ptr<AccountSession> account_;
    std::unique_ptr<BridgeWindow> window_;
    std::vector<std::string> opened_;
    std::vector<std::string> dialogs_;
    bool browser_accepts_ = true;
    std::optional<std::string> studio_error_;
    std::optional<std::string> folder_error_;
};

// Expectations go through the English table rather than fixed strings, so wording changes there do
// not break these tests.
std::string en(std::string_view key, const localization::TemplateValues& values = {}) {
    return localization::translate("en-us", key, values);
}

// The first checks run before any refresh, so they test the texts the window is built with.
TEST_F(WindowTest, ShowsTheInitialTextsThenFollowsTheMonitor) {
    EXPECT_EQ(window_->windowTitle().toStdString(), "Zelvo3D Roblox Bridge V1.0.0");
    EXPECT_EQ(window_->minimumSize(), QSize(640, 700));
    EXPECT_EQ(text("percent_label"), "0%");
    EXPECT_EQ(text("current_file_value"), "Starting...");
    EXPECT_EQ(text("account_title"), en("account_status"));
    EXPECT_EQ(text("account_message"), en("checking_sign_in"));

    monitor_->set_progress(0.125, "Uploading model...", "robot.glb");
    monitor_->record("hello");
    window_->refresh();
    // 0.125 gives 12.5, which rounds to the even 12 on both the label and the bar.
    EXPECT_EQ(text("percent_label"), "12%");
    EXPECT_EQ(child<QProgressBar>("progress_bar")->value(), 12);
    EXPECT_EQ(text("current_file_value"), "robot.glb");
    EXPECT_EQ(text("activity_label"), "Uploading model...");
    EXPECT_EQ(text_of(child<QLabel>("activity_label")), color(colors::text));
    // The log line ends with two spaces and the event text; the test checks only that ending.
    EXPECT_TRUE(child<QPlainTextEdit>("event_log")->toPlainText().endsWith(QStringLiteral("  hello")));

    monitor_->set_activity("Mesh Limit Exceeded");
    // The activity is left as set just before, so the label keeps the error colour, bold font and
    // 12-point size checked below.
    monitor_->set_progress(0.0, std::nullopt, "");
    window_->refresh();
    EXPECT_EQ(text("current_file_value"), "-");
    EXPECT_EQ(text_of(child<QLabel>("current_file_value")), color(colors::muted));
    EXPECT_EQ(text_of(child<QLabel>("activity_label")), color(colors::error));
    EXPECT_TRUE(child<QLabel>("activity_label")->font().bold());
    EXPECT_EQ(child<QLabel>("activity_label")->font().pointSize(), 12);
}

// Bodies are polled in sequence on one window, so each case also tests the change from the case
// before it.
TEST_F(WindowTest, AccountBarFollowsCannedStatusAnswers) {
    window_->refresh();
    auto* button = child<FlatButton>("account_button");
    EXPECT_EQ(text("account_title"), en("sign_in_unavailable")) << "no answer yet";
    EXPECT_FALSE(button->button_enabled());

    struct Case {
        std::string body;
        std::string title;
        std::string message;
        std::string button;
        bool enabled;
    };
    const Case cases[] = {
        {R"({"oauthConfigured": true, "connected": false})", en("account_not_signed_in"),
         en("account_sign_in_guidance"), en("sign_in_with_roblox"), true},
        {R"({"oauthConfigured": true, "connected": false, "authError": "x"})", en("permission_required"),
         en("permission_required_message"), en("sign_in_again"), true},
        {R"({"oauthConfigured": true, "connected": true, "creatorConfigured": true, "user_info": {"username": "zo"}})",
         en("account_connected"), en("signed_in_ready", {{"account", "zo"}}), en("sign_out"), true},
        {R"({"oauthConfigured": true, "connected": true, "user_info": {"userId": "77"}})", en("account_attention"),
         en("signed_in_no_creator", {{"account", "77"}}), en("sign_out"), true},
        {R"({"oauthConfigured": false})", en("sign_in_unavailable"), en("oauth_not_configured"),
         en("sign_in_with_roblox"), false},
    };
    for (const Case& c : cases) {
        poll(c.body);
        EXPECT_EQ(text("account_title"), c.title) << c.body;
        EXPECT_EQ(text("account_message"), c.message) << c.body;
        EXPECT_EQ(button->text().toStdString(), c.button) << c.body;
        EXPECT_EQ(button->button_enabled(), c.enabled) << c.body;
    }
}

// hold_actions keeps the fake API from answering actions, so the busy state can be observed. The
// first click shows it at once; the second, made while busy, must send nothing more. The status is
// changed before release, so the poll after the action reads it as connected.
TEST_F(WindowTest, TheAccountButtonShowsBusyUntilTheActionAndItsPollEnd) {
    poll(R"({"oauthConfigured": true, "connected": false})");
    api_->hold_actions(true);
    auto* button = child<FlatButton>("account_button");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(text("account_title"), en("updating_account")) << "shown at once, not at the next tick";
    EXPECT_EQ(text("account_message"), en("waiting_sign_in"));
    EXPECT_FALSE(button->button_enabled());
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(api_->wait_for("GET /oauth/login"));
    api_->set_status(LocalAnswer{200, R"({"oauthConfigured": true, "connected": true, "creatorConfigured": true})"});
    api_->hold_actions(false);
    // Waits at most 500 × 10 ms, 5 seconds, for the session's worker to finish.
    for (int i = 0; i < 500 && account_->busy(); ++i) std::this_thread::sleep_for(10ms);
    window_->refresh();
    EXPECT_EQ(text("account_title"), en("account_connected"));
    const auto requests = api_->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /oauth/login"), 1) << "the second click was ignored";
}

// Recording events changes the log but not the canvas's flow, so three refreshes must paint
// nothing. Connecting dcc changes the first node, giving exactly one paint.
TEST_F(WindowTest, TheCanvasIsRedrawnOnlyWhenItsContentChanges) {
    auto* canvas = child<ConnectionCanvas>("connection_canvas");
    PaintCounter counter;
    canvas->installEventFilter(&counter);
    window_->refresh();
    // Paints still pending from setup are handled here, before the counter is reset.
    QApplication::processEvents();
    counter.paints = 0;
    for (int i = 0; i < 3; ++i) {
        monitor_->record("event " + std::to_string(i));
        window_->refresh();
        QApplication::processEvents();
    }
    EXPECT_EQ(counter.paints, 0);
    monitor_->set_dcc_connected(true);
    window_->refresh();
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 1);
    EXPECT_EQ(canvas->flow().states[0], NODE_CONNECTED);
}

TEST_F(WindowTest, NodeClicksRunTheirActions) {
    window_->refresh();
    auto* canvas = child<ConnectionCanvas>("connection_canvas");
    // repaint paints the canvas at once, before its width is read to compute where the nodes are.
    canvas->repaint();
    const FlowGeometry geometry = flow_geometry(canvas->width());
    // Clicks land at height 30 on a node centre computed with the same geometry function the
    // canvas uses.
    const auto click = [&](int node) {
        QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(static_cast<int>(geometry.centres[node]), 30));
    };
    click(0);
    EXPECT_EQ(opened_, std::vector<std::string>{std::string(ZELVO_STUDIO_URL)});
    browser_accepts_ = false;
    click(0);
    studio_error_ = "Roblox Studio launcher is unavailable";
    click(2);
    // This point lies halfway between the first two nodes and near the top, so it must open
    // nothing and show no dialog. Node 0 without a browser gives a warning, and node 2 with a
    // failing launcher gives an error.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(static_cast<int>(geometry.centres[0] + geometry.gap / 2), 5));
    EXPECT_EQ(dialogs_, (std::vector<std::string>{
                            "warning Zelvo Studio: " + en("no_browser", {{"label", "Zelvo Studio"}}),
                            "error Roblox Studio: " +
                                en("could_not_open_roblox", {{"error", "Roblox Studio launcher is unavailable"}})}))
        << "a click beside the nodes does nothing";
}

// A hundred lines give the scroll bar room to move. A refresh with an unchanged list keeps a
// position the user chose; a new line scrolls back to the end.
TEST_F(WindowTest, TheLogScrollsToTheEndOnlyWhenItChanges) {
    for (int i = 0; i < 100; ++i) monitor_->record("line " + std::to_string(i));
    window_->refresh();
    QScrollBar* bar = child<QPlainTextEdit>("event_log")->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(3);
    window_->refresh();
    EXPECT_EQ(bar->value(), 3) << "an unchanged list leaves the scroll position alone";
    monitor_->record("line 100");
    window_->refresh();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(child<QPlainTextEdit>("event_log")->toPlainText().endsWith(QStringLiteral("line 100")));

    // The clear button acts through the monitor, so the log empties only after the next refresh.
    QTest::mouseClick(child<FlatButton>("clear_button"), Qt::LeftButton);
    window_->refresh();
    EXPECT_EQ(child<QPlainTextEdit>("event_log")->toPlainText(), QString());
}

// Each step compares the shown text with the monitor's own list, so the test holds whatever number
// of events the monitor keeps.
TEST_F(WindowTest, TheLogFollowsTheMonitorAsItDropsItsOldestEvents) {
    QPlainTextEdit* log = child<QPlainTextEdit>("event_log");
    const auto record = [&](int count, const std::string& text) {
        for (int i = 0; i < count; ++i) monitor_->record(text + " " + std::to_string(i));
    };
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"a full log with an event of three lines near the top",
         [&] { record(1, "first"); record(1, "two\nline breaks\r\ninside"); record(98, "line"); }},
        {"one new event drops the oldest", [&] { record(1, "next"); }},
        {"the next drops the event of three lines", [&] { record(1, "then"); }},
        {"several new events in one tick", [&] { record(3, "burst"); }},
        {"more new events than the log keeps", [&] { record(150, "flood"); }},
        {"cleared", [&] { monitor_->clear_events(); }},
        {"after the clear", [&] { record(2, "again"); }},
    };
    for (const Step& step : steps) {
        step.change();
        window_->refresh();
        const std::vector<std::string> events = monitor_->events();
        QStringList expected;
        for (const std::string& event : events) expected.append(QString::fromStdString(event));
        const QString shown = log->toPlainText();
        // Lines are joined with line feeds and carriage returns are removed, matching how the
        // event with inner breaks reads back as plain text.
        const QString joined = expected.join(QLatin1Char('\n')).remove(QLatin1Char('\r'));
        EXPECT_EQ(shown.toStdString(), joined.toStdString()) << step.name;
        // An empty document still has one block, hence the minimum of 1. A block count equal to
        // the event count shows that inner breaks start no new blocks.
        EXPECT_EQ(log->document()->blockCount(), std::max<int>(1, static_cast<int>(events.size())))
            << step.name << ": one line per event";
        EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum()) << step.name;
        // No undo history means the edits do not pile up undo steps as the log is updated.
        EXPECT_FALSE(log->document()->isUndoAvailable()) << step.name << ": no undo history kept";
    }
}

// A locale observed from the studio takes effect at the next refresh. Headings and the clear
// button follow it, ordinary activity text stays verbatim, and retained-model failures are
// translated.
TEST_F(WindowTest, ALocaleReportedByStudioShowsWithinOneTick) {
    monitor_->set_activity("Processing Upload...");
    window_->refresh();
    EXPECT_EQ(text("progress_heading"), en("import_progress"));
    localization_->observe_studio_locale("de_DE");
    window_->refresh();
    const auto de = [](std::string_view key) { return localization::translate("de-de", key); };
    // Guards the test: if both languages shared this text, the checks below would prove nothing.
    ASSERT_NE(de("import_progress"), en("import_progress"));
    EXPECT_EQ(text("progress_heading"), de("import_progress"));
    EXPECT_EQ(text("status_heading"), de("status"));
    EXPECT_EQ(text("log_heading"), de("import_log"));
    EXPECT_EQ(text("current_file_caption"), de("current_file"));
    EXPECT_EQ(child<FlatButton>("clear_button")->text().toStdString(), de("clear"));
    EXPECT_EQ(text("activity_label"), "Processing Upload...") << "ordinary activities stay as they are";
    monitor_->set_activity("Studio Insertion Failed: Model Retained");
    window_->refresh();
    EXPECT_TRUE(text("activity_label").starts_with(de("studio_insertion_failed_retained_progress")));
}

// request_focus succeeds because a window was marked present. The refresh raises the window and
// takes the request, so nothing is left to consume afterwards.
TEST_F(WindowTest, AFocusRequestRaisesTheMinimisedWindowWithinOneTick) {
    monitor_->set_window_present(true);
    window_->showMinimized();
    QApplication::processEvents();
    ASSERT_TRUE(monitor_->request_focus());
    window_->refresh();
    QApplication::processEvents();
    EXPECT_FALSE(window_->isMinimized());
    EXPECT_FALSE(monitor_->consume_focus_request()) << "the tick claimed the request";
}

// The first click opens the folder. Once the action throws, the click shows an error titled with
// the folder button's translated label and carrying the thrown text.
TEST_F(WindowTest, TheFolderButtonOpensTheStagingFolderOrReportsWhyNot) {
    auto* button = child<FlatButton>("open_folder_button");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(opened_, std::vector<std::string>{"folder"});
    folder_error_ = "xdg-open exited with status 4";
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(dialogs_, std::vector<std::string>{"error " + en("open_retained_folder") + ": " +
                                                 en("could_not_open_folder", {{"error", "xdg-open exited with status 4"}})});
}

}  // namespace
}  // namespace zelvo::gui

// The platform is set before QApplication is built, because the platform plugin is chosen when
// QApplication is constructed.
int main(int argc, char** argv) {
    // Also when CTest lists the tests, which it does without the tests' environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication is built before GoogleTest sees the arguments, so the arguments Qt uses are
    // removed first.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
