// The window's palette, fonts and texts as Qt values.
#pragma once

#include "gui/window_style.hpp"

#include <QColor>
#include <QFont>
#include <QString>

#include <string_view>

namespace zelvo::gui {

inline QString qtext(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline QColor color(std::string_view hex) { return QColor(qtext(hex)); }

// The family or, where it is missing, the substitute the font system picks.
inline QFont qfont(const FontSpec& spec) {
    QFont font(qtext(spec.family), spec.points);
    font.setBold(spec.bold);
    return font;
}

inline QFont ui_font(int points, bool bold = false) { return qfont({UI_FONT_FAMILY, points, bold}); }

}  // namespace zelvo::gui
