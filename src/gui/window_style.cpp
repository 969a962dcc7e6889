/*
 * Builds the window title by appending the version, as given, to the fixed prefix.
 */
#include "gui/window_style.hpp"

namespace zelvo::gui {

std::string window_title(std::string_view version) {
    return std::string(WINDOW_TITLE_PREFIX) + std::string(version);
}

}  // namespace zelvo::gui
