// The names and hosts a download brings: Content-Disposition (before the first newline) and request path,
// the safe and display names made from the result, and the public-host rule on the same bytes.
#include "core/errors.hpp"
#include "importing/model_preparation.hpp"
#include "importing/public_host.hpp"
#include "support/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view header = input.substr(0, newline);
    const std::string_view path = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    const std::string name = importing::_response_filename(header, path);
    if (!text::is_valid_utf8(name)) std::abort();
    const std::string safe = importing::_safe_filename(name, ModelFormat::glb);
    if (safe.size() > 84 || !safe.ends_with(".glb")) std::abort();
    const std::string display = importing::_display_name(name);
    if (display.empty() || text::code_point_length(display) > 100 || !text::is_valid_utf8(display)) std::abort();

    try {
        importing::_validate_host(input);
    } catch (const BridgeError&) {
    }
    (void)importing::is_global_address(input);
    return 0;
}
