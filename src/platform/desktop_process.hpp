// Process-wide settings of a desktop program: DPI awareness (Windows) and thread names.
#pragma once

#include <string_view>

namespace zelvo::platform {

// Which DPI-awareness call took effect.
enum class DpiAwareness { not_windows, per_monitor_v2, system_shell_scaling, system_legacy };

// Windows, before any window exists: per-monitor awareness v2; when that call is missing or fails, system
// awareness through the shell-scaling call; when that call is missing, the legacy call. Failures of the
// last two are ignored. Does nothing elsewhere.
DpiAwareness enable_dpi_awareness();

// Names the calling thread for debuggers and process listings. Linux keeps at most 15 bytes of it.
void set_current_thread_name(std::string_view name);

}  // namespace zelvo::platform
