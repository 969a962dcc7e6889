// The Host and Origin checks of the local HTTP API on arbitrary header values.
#include "api/browser_policy.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is the configured host, the rest the header value.
    const std::size_t newline = input.find('\n');
    const std::string_view configured = input.substr(0, newline);
    const std::string_view value = newline == std::string_view::npos ? input : input.substr(newline + 1);
    zelvo::api::host_allowed(value, configured);
    zelvo::api::origin_refused(configured, value, value);
    return 0;
}
