// The window module's one export: the program that loaded the module hands over its settings here.
#include "gui/run_gui.hpp"
#include "platform/loadable_module.hpp"

#include <exception>
#include <iostream>
#include <type_traits>

ZELVO_MODULE_ENTRY int zelvo_run_gui(const zelvo::Settings& settings) {
    // Nothing thrown may leave the module: the program's catch clauses do not know its types.
    try {
        return zelvo::gui::run_gui(settings);
    } catch (const std::exception& e) {
        std::cerr << "zelvo-roblox-bridge: error: the window failed: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "zelvo-roblox-bridge: error: the window failed" << std::endl;
    }
    return 1;
}

static_assert(std::is_same_v<decltype(&zelvo_run_gui), zelvo::gui::RunGuiEntry>,
              "the program calls the entry through RunGuiEntry");
