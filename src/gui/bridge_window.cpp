/*
 * Builds the main window as a column of blocks (header, account bar, status panel, progress panel,
 * log header, log) and refreshes them on a self-rescheduling timer. Each tick reads the monitor's
 * snapshot, the account session and the event list, and skips widget updates where the activity,
 * current file, percent, account look or log are unchanged. A locale change is found by polling
 * the localization snapshot, and every text is then reapplied. Node clicks, links and folder
 * opening go through the services, and their exceptions become failure dialogs.
 */
#include "gui/bridge_window.hpp"

#include "build_info.hpp"
#include "core/monitor.hpp"
#include "gui/account_bar.hpp"
#include "gui/connection_canvas.hpp"
#include "gui/flat_button.hpp"
#include "gui/qt_style.hpp"
#include "localization/localization.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QStringList>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace zelvo::gui {

namespace {

// Side margin shared by every block, so the panels line up.
constexpr int OUTER_MARGIN = 28;

// Sets palette roles only; the Window colour paints only on widgets with autoFillBackground, as
// panel() and the window set it.
void set_colours(QWidget* widget, std::string_view foreground, std::string_view background) {
    QPalette look = widget->palette();
    look.setColor(QPalette::WindowText, color(foreground));
    look.setColor(QPalette::Window, color(background));
    widget->setPalette(look);
}

QLabel* label(QWidget* parent, const char* name, const QFont& font, std::string_view foreground) {
    auto* made = new QLabel(parent);
    made->setObjectName(name);
    made->setFont(font);
    QPalette look = made->palette();
    look.setColor(QPalette::WindowText, color(foreground));
    made->setPalette(look);
    return made;
}

// autoFillBackground makes the palette's Window colour fill the frame, giving the panel its
// background.
QFrame* panel(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setAutoFillBackground(true);
    set_colours(frame, colors::text, colors::panel);
    return frame;
}

// A block of the window between the side margins, with space above and below.
void add_block(QVBoxLayout* column, QWidget* block, int above, int below, int stretch = 0) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(OUTER_MARGIN, above, OUTER_MARGIN, below);
    row->addWidget(block);
    // stretch lets one block, the log, take all the spare height.
    column->addLayout(row, stretch);
}

}  // namespace

// translate_ calls t(), so helpers always use locale_ as it is at call time, not at construction.
BridgeWindow::BridgeWindow(WindowServices services, QWidget* parent)
    : QWidget(parent),
      services_(std::move(services)),
      translate_([this](std::string_view key, const localization::TemplateValues& values) { return t(key, values); }),
      locale_(services_.localization->snapshot().locale) {
    setObjectName("bridge_window");
    setWindowTitle(qtext(window_title(build_info::PACKAGE_VERSION)));
    setGeometry(WINDOW_X, WINDOW_Y, WINDOW_WIDTH, WINDOW_HEIGHT);
    setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    setAutoFillBackground(true);
    set_colours(this, colors::text, colors::background);
    // build() runs last because it needs services_, translate_ and locale_ set, and its
    // apply_locale() reads the monitor.
    build();
}

BridgeWindow::~BridgeWindow() = default;

std::string BridgeWindow::t(std::string_view key, const localization::TemplateValues& values) const {
    return localization::translate(locale_, key, values);
}

void BridgeWindow::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    add_block(column, build_header(), 24, 10);
    // The bar is restyled at once only when press_button() really started an action; an ignored
    // press leaves the look to the next tick.
    account_bar_ = new AccountBar(translate_, [this] {
        if (services_.account->press_button()) refresh_account();
    }, this);
    add_block(column, account_bar_, 0, 14);
    add_block(column, build_status_panel(), 0, 0);
    add_block(column, build_progress_panel(), 14, 0);
    add_block(column, build_log_header(), 18, 6);
    add_block(column, build_log(), 0, 10, 1);
    // Fills the headings and button texts, which the build_* steps leave empty.
    apply_locale();
}

QWidget* BridgeWindow::build_header() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* first = label(header, "wordmark_first", ui_font(22, true), colors::accent);
    first->setText(QStringLiteral("Zelvo"));
    auto* second = label(header, "wordmark_second", ui_font(22, true), colors::text);
    second->setText(QStringLiteral("Bridge"));
    // The help mark opens the tutorial through open_url(), which reports a failure or a missing
    // browser.
    auto* help = new ClickableLabel(QStringLiteral("?"), [this] { open_url(TUTORIAL_URL, TUTORIAL_LINK_LABEL); }, header);
    help->setObjectName("help_link");
    help->setFont(ui_font(12, true));
    help->setContentsMargins(6, 0, 6, 0);
    set_colours(help, colors::white, colors::background);
    row->addWidget(first);
    row->addWidget(second);
    row->addStretch(1);
    row->addWidget(help);
    return header;
}

QWidget* BridgeWindow::build_status_panel() {
    QFrame* frame = panel(this);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(18, 14, 18, 14);
    inner->setSpacing(0);
    status_heading_ = label(frame, "status_heading", ui_font(11, true), colors::text);
    inner->addWidget(status_heading_);
    inner->addSpacing(6 + 2);
    // The canvas reports clicks as a node index, which activate_node() dispatches.
    canvas_ = new ConnectionCanvas(services_.icons, [this](int node) { activate_node(node); }, frame);
    canvas_->setObjectName("connection_canvas");
    inner->addWidget(canvas_);
    inner->addSpacing(8);
    return frame;
}

QWidget* BridgeWindow::build_progress_panel() {
    QFrame* frame = panel(this);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(18, 14, 18, 14);
    inner->setSpacing(0);

    auto* header = new QHBoxLayout;
    progress_heading_ = label(frame, "progress_heading", ui_font(11, true), colors::text);
    percent_ = label(frame, "percent_label", ui_font(10, true), colors::accent);
    percent_->setText(QStringLiteral("0%"));
    header->addWidget(progress_heading_);
    header->addStretch(1);
    header->addWidget(percent_);
    inner->addLayout(header);
    inner->addSpacing(8 + 4);

    auto* file_row = new QHBoxLayout;
    file_caption_ = label(frame, "current_file_caption", ui_font(9), colors::muted);
    // A fixed width of 18 average characters keeps the value starting at the same x in every
    // locale.
    file_caption_->setFixedWidth(QFontMetrics(file_caption_->font()).averageCharWidth() * 18);
    file_value_ = label(frame, "current_file_value", ui_font(10, true), colors::text);
    file_value_->setText(QStringLiteral("Starting..."));
    file_row->addWidget(file_caption_);
    file_row->addWidget(file_value_, 1);
    inner->addLayout(file_row);
    inner->addSpacing(4 + 4);

    progress_bar_ = new QProgressBar(frame);
    progress_bar_->setObjectName("progress_bar");
    // The range 0..100 lets the percent from progress_percent() be set directly as the value.
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    progress_bar_->setTextVisible(false);
    progress_bar_->setFixedHeight(18);
    // Flat: trough and border in the field colour, the bar in the accent colour.
    progress_bar_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: 1px solid %1; }"
                                                "QProgressBar::chunk { background: %2; }")
                                     .arg(qtext(colors::field), qtext(colors::accent)));
    inner->addWidget(progress_bar_);
    inner->addSpacing(7);

    // Starts with the default activity font; show_activity() later replaces the font, text and
    // colour for each display.
    activity_ = label(frame, "activity_label", qfont(DEFAULT_ACTIVITY_FONT), colors::muted);
    activity_->setWordWrap(true);
    activity_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    activity_->setMinimumWidth(200);
    inner->addWidget(activity_);
    return frame;
}

QWidget* BridgeWindow::build_log_header() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    log_heading_ = label(header, "log_heading", ui_font(11, true), colors::text);
    // Both buttons start without text; apply_locale() sets it.
    folder_button_ = new FlatButton(QString(), [this] { open_retained_folder(); }, header);
    folder_button_->setObjectName("open_folder_button");
    // Clearing goes to the monitor; the log widget itself changes only in refresh_events().
    clear_button_ = new FlatButton(QString(), [this] { services_.monitor->clear_events(); }, header);
    clear_button_->setObjectName("clear_button");
    row->addWidget(log_heading_);
    row->addStretch(1);
    row->addWidget(folder_button_);
    row->addSpacing(8);
    row->addWidget(clear_button_);
    return header;
}

QWidget* BridgeWindow::build_log() {
    QFrame* frame = panel(this);
    auto* inner = new QVBoxLayout(frame);
    // The text's inner spacing; the scroll bar stays at the panel's right edge.
    inner->setContentsMargins(12, 10, 0, 10);
    log_ = new QPlainTextEdit(frame);
    log_->setObjectName("event_log");
    log_->setReadOnly(true);
    // Edits made by the refresh tick are not kept for undoing, which would grow without bound.
    log_->setUndoRedoEnabled(false);
    log_->setFrameShape(QFrame::NoFrame);
    log_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A scroll bar that is always shown keeps the wrap width from changing once the log outgrows
    // the view.
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setFont(qfont({LOG_FONT_FAMILY, 9}));
    QPalette look = log_->palette();
    look.setColor(QPalette::Base, color(colors::panel));
    look.setColor(QPalette::Window, color(colors::panel));
    look.setColor(QPalette::Text, color(colors::text));
    log_->setPalette(look);
    // At least nine log lines stay visible.
    log_->setMinimumHeight(QFontMetrics(log_->font()).lineSpacing() * 9);
    inner->addWidget(log_);
    return frame;
}

// force reapplies even when the locale is unchanged; refresh() passes false, so a tick rewrites
// texts only after a real locale switch.
void BridgeWindow::sync_locale(bool force) {
    std::string current = services_.localization->snapshot().locale;
    if (!force && current == locale_) return;
    locale_ = std::move(current);
    apply_locale();
}

void BridgeWindow::apply_locale() {
    status_heading_->setText(qtext(t("status")));
    progress_heading_->setText(qtext(t("import_progress")));
    file_caption_->setText(qtext(t("current_file")));
    log_heading_->setText(qtext(t("import_log")));
    clear_button_->setText(qtext(t("clear")));
    folder_button_->setText(qtext(t("open_retained_folder")));
    // Activity and flow texts are translated at show time, so they are redrawn here;
    // show_activity() still skips the redraw if the translated display did not change.
    const BridgeSnapshot snapshot = services_.monitor->snapshot();
    show_activity(snapshot.activity);
    // The account bar is restyled in the new locale only once started_ is set.
    if (started_) refresh_account();
    show_flow(connection_flow(snapshot, services_.account->fields().signed_in));
}

void BridgeWindow::refresh_account() {
    // show_look() drops the call when the look matches, so calling this on every tick is cheap.
    account_bar_->show_look(account_bar_look(services_.account->fields(), services_.account->busy(), translate_));
}

void BridgeWindow::show_activity(const std::string& activity) {
    ActivityDisplay display = activity_display(activity, translate_);
    // An equal display means nothing to redraw, so the font and palette reset is skipped.
    if (activity_shown_ == display) return;
    activity_->setText(qtext(display.text));
    activity_->setFont(qfont(display.font));
    QPalette look = activity_->palette();
    look.setColor(QPalette::WindowText, color(display.color));
    activity_->setPalette(look);
    activity_shown_ = std::move(display);
}

void BridgeWindow::show_flow(const ConnectionFlow& flow) {
    std::array<QString, 3> texts;
    // The three node status keys are translated anew on every call.
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = qtext(t(flow.status_keys[i]));
    canvas_->show_flow(flow, texts);
}

void BridgeWindow::refresh_events() {
    // events_ compares the monitor's events with what it produced last and returns nullopt when
    // nothing changed.
    const std::optional<EventLogEdit> edit = events_.update(services_.monitor->events());
    if (!edit) return;
    QStringList lines;
    for (const std::string& line : edit->lines) lines.append(qtext(line));
    if (edit->rewrite) {
        log_->setPlainText(lines.join(QLatin1Char('\n')));
    } else {
        // Only the dropped lines and the new ones are laid out again, not the whole log.
        QTextCursor top(log_->document());
        // Selects from the start over `dropped` blocks, the oldest lines, which removeSelectedText
        // then deletes; for example, dropped 3 removes the first three lines and their line
        // breaks.
        top.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(edit->dropped));
        top.removeSelectedText();
        if (!lines.isEmpty()) log_->appendPlainText(lines.join(QLatin1Char('\n')));
    }
    // Scrolls to the end after every edit, so the newest line stays in view.
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void BridgeWindow::refresh() {
    // The locale is synced first, so every text below is built in the current language.
    sync_locale(false);
    const BridgeSnapshot snapshot = services_.monitor->snapshot();
    refresh_account();
    show_activity(snapshot.activity);
    show_flow(connection_flow(snapshot, services_.account->fields().signed_in));

    // file_shown_ holds the raw value shown last; the display is recomputed only when that value
    // changes.
    if (file_shown_ != snapshot.current_file) {
        const CurrentFileDisplay file = current_file_display(snapshot.current_file);
        file_value_->setText(qtext(file.text));
        QPalette look = file_value_->palette();
        look.setColor(QPalette::WindowText, color(file.color));
        file_value_->setPalette(look);
        file_shown_ = snapshot.current_file;
    }
    // The percent is compared as an int, so progress steps within one percent cause no redraw.
    if (const int percent = progress_percent(snapshot.progress); percent_shown_ != percent) {
        progress_bar_->setValue(percent);
        percent_->setText(QString::number(percent) + QLatin1Char('%'));
        percent_shown_ = percent;
    }
    refresh_events();
    // A pending focus request from the monitor brings the window to the front.
    if (services_.monitor->consume_focus_request()) raise_window();
}

void BridgeWindow::tick() {
    // When refreshing_ is false, this tick ends the chain by queuing no further singleShot.
    if (!refreshing_) return;
    refresh();
    // The next tick is queued only after refresh() returns, so a slow refresh delays ticks instead
    // of stacking them; tying the timer to this drops it if the window is destroyed.
    QTimer::singleShot(REFRESH_INTERVAL, this, [this] { tick(); });
}

void BridgeWindow::start_refreshing() {
    refreshing_ = true;
    tick();
}

void BridgeWindow::raise_window() {
    // showNormal brings back a minimized or hidden window before it is raised, and activateWindow
    // asks for keyboard focus.
    if (isMinimized() || isHidden()) showNormal();
    raise();
    activateWindow();
}

void BridgeWindow::closeEvent(QCloseEvent* event) {
    // Without a handler the close goes ahead as usual; with one, the event is ignored and the
    // handler decides what happens.
    if (!on_close_request_) return QWidget::closeEvent(event);
    event->ignore();
    on_close_request_();
}

void BridgeWindow::activate_node(int node) {
    // Node 0 opens the ZELVO_STUDIO_URL link, node 1 raises this window, and any other index
    // launches Roblox Studio.
    if (node == 0) return open_url(ZELVO_STUDIO_URL, ZELVO_STUDIO_LINK_LABEL);
    if (node == 1) return raise_window();
    try {
        services_.launch_studio();
    } catch (const std::exception& e) {
        // A launch failure is shown as a dialog whose message carries the exception text.
        services_.fail(qtext(ROBLOX_STUDIO_DIALOG_TITLE), qtext(t("could_not_open_roblox", {{"error", e.what()}})));
    }
}

void BridgeWindow::open_url(std::string_view url, std::string_view label) {
    const std::string name(label);
    try {
        // open_url returning false means no browser took the link, which is reported as the
        // warning below; an exception becomes a failure dialog instead.
        if (services_.open_url(std::string(url))) return;
    } catch (const std::exception& e) {
        return services_.fail(qtext(name), qtext(t("could_not_open_link", {{"label", name}, {"error", e.what()}})));
    }
    services_.warn(qtext(name), qtext(t("no_browser", {{"label", name}})));
}

void BridgeWindow::open_retained_folder() {
    try {
        services_.open_retained_folder();
    } catch (const std::exception& e) {
        // A failure to open the folder becomes a dialog titled with the button's own translated
        // text.
        services_.fail(qtext(t("open_retained_folder")), qtext(t("could_not_open_folder", {{"error", e.what()}})));
    }
}

}  // namespace zelvo::gui
