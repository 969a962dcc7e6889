// The packaged program's entry: installs the Roblox Studio plugin, then runs the bridge exactly as
// zelvo-roblox-bridge does, with the same arguments.
#include "app/run_bridge.hpp"
#include "platform/executable.hpp"
#include "studio/plugin_installer.hpp"

#include <system_error>

namespace {

// The bridge starts whether or not Roblox Studio's plugins folder can be written.
void _install_plugin() {
    const auto& root = zelvo::platform::resource_root();
    if (!root) return;
    try {
        zelvo::studio::install_studio_plugin(*root);
    } catch (const std::system_error&) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    _install_plugin();
    return zelvo::run_bridge(argc, argv);
}
