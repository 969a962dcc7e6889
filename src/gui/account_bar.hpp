// The band under the header: the Roblox sign-in state and its one button.
#pragma once

#include "gui/account_state.hpp"
#include "gui/flat_button.hpp"

#include <QFrame>
#include <QLabel>

#include <functional>
#include <optional>

namespace zelvo::gui {

class AccountBar : public QFrame {
public:
    AccountBar(const Translator& translate, std::function<void()> on_button, QWidget* parent = nullptr);

    // Applies a state; nothing is restyled when it equals the one shown.
    void show_look(const AccountBarLook& look);

private:
    void paint(std::string_view color, std::string_view background);

    QLabel* indicator_;
    QLabel* title_;
    QLabel* message_;
    FlatButton* button_;
    std::optional<AccountBarLook> shown_;
};

}  // namespace zelvo::gui
