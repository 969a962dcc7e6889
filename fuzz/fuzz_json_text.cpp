// JSON reading and the three writers: whatever parses must write and read back to the same value, and
// the text rules must accept any bytes.
#include "support/json_text.hpp"
#include "support/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string lossy = text::decode_utf8_lossy(input);
    if (!text::is_valid_utf8(lossy)) std::abort();
    (void)text::to_lower(lossy);
    (void)text::to_upper(lossy);
    (void)text::split_lines(lossy);
    (void)text::strip(lossy);
    std::int64_t integer = 0;
    (void)text::parse_decimal_integer(input, integer);
    (void)text::parse_decimal_number(input);

    try {
        const Json value = json_text::parse(input, json_text::Bom::accept);
        (void)json_text::as_text(value);
        (void)json_text::to_pretty(value);
        (void)json_text::to_one_line_ascii(value);
        if (json_text::parse(json_text::to_wire(value)) != value) std::abort();
    } catch (const json_text::JsonParseError&) {
    }
    return 0;
}
