/*
 * Decides whether a host or an address lies on the public internet. Literal addresses are matched
 * against IPv4 and IPv6 tables of special-purpose prefixes, and the longest matching prefix
 * decides. Host names are first mapped as a browser would: Unicode folding, lowercasing and the
 * ideographic full stop. They are then parsed with browser IPv4 number rules, so spellings such as
 * "0x7f.1" are caught as loopback. Every refusal throws BridgeError with PUBLIC_HOST_REQUIRED, and
 * no name is resolved.
 */
#include "importing/public_host.hpp"

#include "core/errors.hpp"
#include "support/text.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::importing {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

struct Range {
    Bytes prefix;  // IPv4 ranges use the first four bytes
    // Prefix length in bits: at most 32 for IPv4 and 128 for IPv6.
    int bits;
    // Whether addresses in this range are globally reachable. A longer entry can override a
    // shorter one that contains it.
    bool global;
};

// The four bytes fill the front of the 16-byte prefix and the rest stay zero, which matches never
// reads for a length of 32 bits or less.
constexpr Range v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits, bool global = false) {
    return Range{{a, b, c, d}, bits, global};
}

// One IPv6 prefix from its first eight 16-bit groups.
constexpr Range v6(std::array<std::uint16_t, 8> groups, int bits, bool global = false) {
    Bytes bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Each group is split high byte first, so 0x2001 gives 0x20 then 0x01, the same order that
        // to_bytes yields for a parsed address.
        bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return Range{bytes, bits, global};
}

// The IANA IPv4 Special-Purpose Address Registry, "Globally Reachable" column. The most specific
// matching entry decides; an address that matches none is global.
constexpr Range IPV4_RANGES[] = {
    v4(0, 0, 0, 0, 8),          v4(10, 0, 0, 0, 8),           v4(100, 64, 0, 0, 10),     v4(127, 0, 0, 0, 8),
    v4(169, 254, 0, 0, 16),     v4(172, 16, 0, 0, 12),        v4(192, 0, 0, 0, 24),      v4(192, 0, 0, 9, 32, true),
    v4(192, 0, 0, 10, 32, true), v4(192, 0, 0, 170, 31),      v4(192, 0, 2, 0, 24),      v4(192, 31, 196, 0, 24, true),
    v4(192, 52, 193, 0, 24, true), v4(192, 168, 0, 0, 16),    v4(192, 175, 48, 0, 24, true), v4(198, 18, 0, 0, 15),
    v4(198, 51, 100, 0, 24),    v4(203, 0, 113, 0, 24),       v4(240, 0, 0, 0, 4),       v4(255, 255, 255, 255, 32),
};

// The IANA IPv6 Special-Purpose Address Registry, read the same way.
constexpr Range IPV6_RANGES[] = {
    v6({0, 0, 0, 0, 0, 0, 0, 1}, 128),           v6({0, 0, 0, 0, 0, 0, 0, 0}, 128),
    v6({0, 0, 0, 0, 0, 0xffff, 0, 0}, 96),       v6({0x64, 0xff9b, 0, 0, 0, 0, 0, 0}, 96, true),
    v6({0x64, 0xff9b, 1, 0, 0, 0, 0, 0}, 48),    v6({0x100, 0, 0, 0, 0, 0, 0, 0}, 64),
    v6({0x100, 0, 0, 1, 0, 0, 0, 0}, 64),        v6({0x2001, 0, 0, 0, 0, 0, 0, 0}, 23),
    v6({0x2001, 1, 0, 0, 0, 0, 0, 1}, 128, true), v6({0x2001, 1, 0, 0, 0, 0, 0, 2}, 128, true),
    v6({0x2001, 1, 0, 0, 0, 0, 0, 3}, 128, true), v6({0x2001, 2, 0, 0, 0, 0, 0, 0}, 48),
    v6({0x2001, 3, 0, 0, 0, 0, 0, 0}, 32, true),  v6({0x2001, 4, 0x112, 0, 0, 0, 0, 0}, 48, true),
    v6({0x2001, 0x20, 0, 0, 0, 0, 0, 0}, 28, true), v6({0x2001, 0x30, 0, 0, 0, 0, 0, 0}, 28, true),
    v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, 32),    v6({0x2620, 0x4f, 0x8000, 0, 0, 0, 0, 0}, 48, true),
    v6({0x3fff, 0, 0, 0, 0, 0, 0, 0}, 20),        v6({0x5f00, 0, 0, 0, 0, 0, 0, 0}, 16),
    v6({0xfc00, 0, 0, 0, 0, 0, 0, 0}, 7),         v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}, 10),
};

bool matches(const Bytes& address, const Range& range) {
    const int whole = range.bits / 8, rest = range.bits % 8;
    for (int i = 0; i < whole; ++i) {
        if (address[i] != range.prefix[i]) return false;
    }
    // Returning here for 128 bits keeps address[whole] from indexing address[16], which is past
    // the end of the array.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address[whole] & mask) == (range.prefix[whole] & mask);
}

template <std::size_t N>
bool is_global(const Bytes& address, const Range (&ranges)[N]) {
    const Range* best = nullptr;
    for (const Range& range : ranges) {
        if (matches(address, range) && (best == nullptr || range.bits > best->bits)) best = &range;
    }
    return best == nullptr || best->global;
}

bool is_global_v4(std::uint32_t value) {
    // to_uint holds the first octet in the top byte, so a shift by 24 gives byte 0.
    const Bytes bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return is_global(bytes, IPV4_RANGES);
}

[[noreturn]] void refuse() { throw BridgeError(std::string(PUBLIC_HOST_REQUIRED)); }

// Compatibility forms, full-width letters and case folded away, and the ideographic full stop read as a
// dot, as browsers map a host before they use it.
std::string mapped_host(std::string_view host) {
    // Pure ASCII input only needs lowercasing and never goes through utf8proc.
    const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return text::ascii_lower(host);
    utf8proc_uint8_t* mapped = nullptr;
    // STABLE, COMPOSE and COMPAT give the NFKC form, CASEFOLD folds case, and IGNORE drops
    // default-ignorable code points. utf8proc allocates the result, and std::free releases it
    // below.
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(host.data()),
                                            static_cast<utf8proc_ssize_t>(host.size()), &mapped,
                                            static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                           UTF8PROC_COMPAT | UTF8PROC_CASEFOLD |
                                                                           UTF8PROC_IGNORE));
    if (n < 0) refuse();  // not UTF-8: no browser would take it either
    std::string out;
    for (char32_t c : text::to_code_points(std::string_view(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n)))) {
        // NFKC leaves U+3002 unchanged, so it is turned into '.' by hand before the text is split
        // into labels.
        if (c == 0x3002) c = '.';
        text::append_utf8(out, c);
    }
    std::free(mapped);
    return out;
}

// One part of a browser-style IPv4 host: decimal, octal with a leading 0, or hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int base = 10;
    // Example: "0x7f" reads as 127 in base 16, "017" as 15 in base 8, and "08" fails because 8 is
    // no octal digit. A lone "0" stays decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        // A saturated value stays above every limit ipv4_host uses (at most 2^32), so it is
        // refused. Later multiplications by at most 16 cannot wrap 64 bits before it is saturated
        // again.
        if (value > 0xFFFFFFFFu) value = 0x100000000u;  // saturate: anything above is refused anyway
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        // Adjacent or trailing dots give empty parts: "1..2" yields "1", "", "2".
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// The IPv4 address a host that ends in a number stands for; nullopt for a name. Refuses a host that
// ends in a number but is no valid address.
std::optional<std::uint32_t> ipv4_host(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    // One trailing dot, as in "1.2.3.4.", is dropped before the parts are read.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    const std::string_view last = parts.back();
    // The all-digits test also counts text such as "09", which is no valid octal, as a number.
    // Such a host is then refused below instead of passing as a name.
    const bool ends_in_number = !last.empty() && (text::is_ascii_digits(last) || ipv4_number(last).has_value());
    if (!ends_in_number) return std::nullopt;
    if (parts.size() > 4) refuse();
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // An empty part, as in "1..2", has no number and is refused.
        const std::optional<std::uint64_t> number = parts[i].empty() ? std::nullopt : ipv4_number(parts[i]);
        if (!number) refuse();
        const bool is_last = i + 1 == parts.size();
        // The last part fills every byte that is left: 2^24 with two parts, 2^32 with one. Example
        // "127.1": 127 << 24 plus 1 is 0x7F000001, which is 127.0.0.1. "2130706433" alone gives
        // the same value.
        const std::uint64_t limit = is_last ? (std::uint64_t{1} << (8 * (5 - parts.size()))) : 256;
        if (*number >= limit) refuse();
        address = is_last ? address + *number : address + (*number << (8 * (3 - i)));
    }
    return static_cast<std::uint32_t>(address);
}

}  // namespace

bool is_global_address(std::string_view address) {
    // The IPv6 bytes are copied into the shared Bytes type so that one matcher serves both tables.
    if (auto v4 = boost::urls::parse_ipv4_address(address)) return is_global_v4(v4->to_uint());
    if (auto v6 = boost::urls::parse_ipv6_address(address)) {
        const auto bytes = v6->to_bytes();
        Bytes address_bytes;
        std::copy(bytes.begin(), bytes.end(), address_bytes.begin());
        return is_global(address_bytes, IPV6_RANGES);
    }
    return false;
}

void _validate_host(std::string_view host) {
    // A ':' marks an IPv6 literal. One that fails to parse counts as not global and is refused
    // too.
    if (host.find(':') != std::string_view::npos) {
        if (!is_global_address(host)) refuse();
        return;
    }
    std::string name = mapped_host(host);
    if (name.empty()) refuse();
    // One final dot is dropped so that "localhost." is caught. A lone "." stays as it is.
    if (name.back() == '.' && name.size() > 1) name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost")) refuse();
    // A name that ends in a number is read as an IPv4 address and must be global. Other names pass
    // here, and connections are checked separately through allow_address.
    if (const std::optional<std::uint32_t> v4 = ipv4_host(name); v4 && !is_global_v4(*v4)) refuse();
}

}  // namespace zelvo::importing
