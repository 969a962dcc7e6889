// The rule that keeps model downloads on the public internet: no loopback, private, link-local or other
// special-purpose address, whether written in the URL or reached through a name.
#pragma once

#include <functional>
#include <string_view>

namespace zelvo::importing {

inline constexpr std::string_view PUBLIC_HOST_REQUIRED = "modelUrl must target a public host.";

// Refuses (BridgeError, 400) an empty host, "localhost" with or without a final dot and any name under
// ".localhost", and an IP literal that is not globally reachable. The host is read the way a browser
// reads it: compatibility forms and full-width characters are mapped, and IPv4 numbers may be written
// in parts, in octal or in hexadecimal ("127.1", "0x7f.0.0.1", "2130706433"); a host that ends in a
// number but is no valid address is refused. An IPv6 literal is given without its brackets. No name
// is resolved here.
void _validate_host(std::string_view host);

// Whether an address in text form (IPv4 dotted decimal, IPv6 without brackets) lies outside every range
// the IANA special-purpose address registries mark as not globally reachable. Unparsable text is not.
bool is_global_address(std::string_view address);

// The public-host rule as the downloader applies it; tests replace it to reach fakes on loopback.
struct HostPolicy {
    // Throws BridgeError for a host a URL may not name.
    std::function<void(std::string_view host)> check_host = _validate_host;
    // Whether a connection may be opened to this address (checked for every connection made).
    std::function<bool(std::string_view address)> allow_address = is_global_address;
};

}  // namespace zelvo::importing
