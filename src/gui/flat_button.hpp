// Labels used as buttons: clicked with the left mouse button, or with Return or Space while focused.
#pragma once

#include <QLabel>

#include <functional>
#include <string_view>

namespace zelvo::gui {

// A label that runs a command when clicked or activated from the keyboard, with a hand cursor.
class ClickableLabel : public QLabel {
public:
    ClickableLabel(const QString& text, std::function<void()> command, QWidget* parent = nullptr);

protected:
    // Whether a click or key runs the command now.
    virtual bool accepts_activation() const { return true; }
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> command_;
};

// The window's button: accent background, dark bold text, a darker accent under the pointer; disabled,
// it keeps its focus but ignores clicks, keys and the pointer and shows track background with muted text.
class FlatButton : public ClickableLabel {
public:
    FlatButton(const QString& text, std::function<void()> command, QWidget* parent = nullptr);

    // The state and look together: accent and hand cursor when enabled, track and default cursor when not.
    void set_button_enabled(bool enabled);
    bool button_enabled() const { return enabled_; }

protected:
    bool accepts_activation() const override { return enabled_; }
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void paint(std::string_view background, std::string_view foreground);

    bool enabled_ = true;
};

}  // namespace zelvo::gui
