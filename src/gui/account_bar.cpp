/*
 * Lays the account band out as a grid: the dot spans both rows on the left, the title sits over
 * the message in the stretching middle column, and the button spans both rows on the right. All
 * colours come from one style sheet that paint() rebuilds. The constructor shows the warning
 * colours and the checking text until show_look() receives a state.
 */
#include "gui/account_bar.hpp"

#include "gui/qt_style.hpp"

#include <QGridLayout>

namespace zelvo::gui {

AccountBar::AccountBar(const Translator& translate, std::function<void()> on_button, QWidget* parent)
    : QFrame(parent),
      indicator_(new QLabel(QStringLiteral("\u25CF"), this)),
      title_(new QLabel(qtext(translate("account_status")), this)),
      message_(new QLabel(qtext(translate("checking_sign_in")), this)),
      button_(new FlatButton(qtext(translate("sign_in_with_roblox")), std::move(on_button), this)) {
    setObjectName("account_bar");
    indicator_->setObjectName("account_indicator");
    title_->setObjectName("account_title");
    message_->setObjectName("account_message");
    button_->setObjectName("account_button");

    indicator_->setFont(ui_font(16, true));
    // A width of two zeros gives the dot fixed room, whatever the glyph's own metrics are.
    indicator_->setFixedWidth(QFontMetrics(indicator_->font()).horizontalAdvance(QStringLiteral("00")));
    title_->setFont(ui_font(11, true));
    message_->setFont(ui_font(9));
    message_->setWordWrap(true);

    auto* grid = new QGridLayout(this);
    // The extra 1 on each side matches the 1px border that paint()'s style sheet draws.
    grid->setContentsMargins(16 + 1, 11 + 1, 16 + 1, 11 + 1);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(2);
    grid->addWidget(indicator_, 0, 0, 2, 1, Qt::AlignLeft | Qt::AlignVCenter);
    // Horizontal spacing is 0, so column 0 itself holds the dot's width plus an 8px gap before the
    // text.
    grid->setColumnMinimumWidth(0, indicator_->width() + 8);
    grid->addWidget(title_, 0, 1);
    grid->addWidget(message_, 1, 1);
    grid->setColumnMinimumWidth(2, 14);  // the space left of the button
    grid->addWidget(button_, 0, 3, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
    grid->setColumnStretch(1, 1);
    paint(colors::warning, colors::warning_panel);
}

void AccountBar::paint(std::string_view colour, std::string_view background) {
    setStyleSheet(QStringLiteral("QFrame#account_bar { background: %1; border: 1px solid %2; }"
                                 "QLabel#account_title, QLabel#account_message { background: %1; color: %3; }"
                                 "QLabel#account_indicator { background: %1; color: %2; }")
                      .arg(qtext(background), qtext(colour), qtext(colors::text)));
}

void AccountBar::show_look(const AccountBarLook& look) {
    // Only state, title, message and button text are compared, so while those four match, a look
    // that differs only in colours or in button_enabled is ignored.
    if (shown_ && shown_->state == look.state && shown_->title == look.title && shown_->message == look.message &&
        shown_->button_text == look.button_text)
        return;
    shown_ = look;
    paint(look.color, look.background);
    title_->setText(qtext(look.title));
    message_->setText(qtext(look.message));
    button_->setText(qtext(look.button_text));
    button_->set_button_enabled(look.button_enabled);
}

}  // namespace zelvo::gui
