// Before the window starts its server: which of its ports something already listens on, and whether that
// occupant is a bridge.
#pragma once

#include "gui/local_api.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::gui {

inline constexpr std::chrono::milliseconds PORT_PROBE_TIMEOUT{250};
inline constexpr std::chrono::milliseconds BRIDGE_IDENTITY_TIMEOUT{1000};
inline constexpr std::string_view BRIDGE_IDENTITY = "zelvo-roblox-bridge";

// The host the probe connects to: the configured one, with the wildcards 0.0.0.0 and :: as loopback.
std::string probe_host(std::string_view host);

// The ports at which something accepts a TCP connection (each port once, in the given order). A refused,
// timed-out or otherwise failed connection to every address of the host means free.
std::vector<int> listening_ports(std::string_view host, const std::vector<int>& ports,
                                 std::chrono::milliseconds timeout = PORT_PROBE_TIMEOUT);

// "5331, 60690".
std::string ports_text(const std::vector<int>& ports);

// Whether a /status answer (a success status and a JSON object whose "bridge" is this program's
// identity) comes from a bridge.
bool is_bridge_status(const LocalAnswer& answer);

}  // namespace zelvo::gui
