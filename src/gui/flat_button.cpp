/*
 * Turns labels into buttons. ClickableLabel runs its command on a left click or on Return, Enter
 * or Space, but only when accepts_activation allows it. FlatButton makes that gate its enabled_
 * flag and recolours itself through the palette's Window and WindowText roles, filled by the
 * automatic background, for the enabled, disabled and hover looks.
 */
#include "gui/flat_button.hpp"

#include "gui/qt_style.hpp"

#include <QKeyEvent>
#include <QMouseEvent>

namespace zelvo::gui {

ClickableLabel::ClickableLabel(const QString& text, std::function<void()> command, QWidget* parent)
    : QLabel(text, parent), command_(std::move(command)) {
    setCursor(Qt::PointingHandCursor);
    // Strong focus lets the label take focus by Tab or click, so it can receive the activation
    // keys.
    setFocusPolicy(Qt::StrongFocus);
}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && accepts_activation()) command_();
    // The press is accepted even when ignored, so it does not reach the parent.
    event->accept();
}

void ClickableLabel::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // Any other key gets QLabel's own handling.
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) return QLabel::keyPressEvent(event);
    if (accepts_activation()) command_();
    event->accept();
}

FlatButton::FlatButton(const QString& text, std::function<void()> command, QWidget* parent)
    : ClickableLabel(text, std::move(command), parent) {
    setFont(ui_font(10, true));
    setContentsMargins(12, 6, 12, 6);
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
    paint(colors::accent, colors::background);
}

void FlatButton::set_button_enabled(bool enabled) {
    // Setting the same state again changes nothing.
    if (enabled == enabled_) return;
    enabled_ = enabled;
    paint(enabled ? colors::accent : colors::track, enabled ? colors::background : colors::muted);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void FlatButton::enterEvent(QEnterEvent* event) {
    // A disabled button keeps its disabled look under the pointer.
    if (enabled_) paint(colors::accent_hover, colors::background);
    ClickableLabel::enterEvent(event);
}

void FlatButton::leaveEvent(QEvent* event) {
    // Leaving restores the look of the current state, which also undoes the hover colour.
    paint(enabled_ ? colors::accent : colors::track, enabled_ ? colors::background : colors::muted);
    ClickableLabel::leaveEvent(event);
}

void FlatButton::paint(std::string_view background, std::string_view foreground) {
    QPalette look = palette();
    look.setColor(QPalette::Window, color(background));
    look.setColor(QPalette::WindowText, color(foreground));
    setPalette(look);
}

}  // namespace zelvo::gui
