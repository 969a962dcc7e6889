/*
 * Judges requests to the local API by two rules. host_allowed splits a Host value into a name or a
 * bracketed IPv6 literal and an optional all-digit port, then accepts localhost, the configured
 * host or an IPv4 literal. origin_refused exempts the OAuth callback, then goes by a non-empty
 * Origin alone, and otherwise refuses a same-site or cross-site Sec-Fetch-Site.
 */
#include "api/browser_policy.hpp"

#include "support/text.hpp"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <algorithm>

namespace zelvo::api {
namespace {

// Empty text passes, so a bare trailing colon, as in "localhost:", is accepted.
bool is_port(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool host_allowed(std::string_view host_header, std::string_view configured_host) {
    if (host_header.starts_with('[')) {
        const std::size_t close = host_header.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host_header.substr(close + 1);
        if (!rest.empty() && (!rest.starts_with(':') || !is_port(rest.substr(1)))) return false;
        return boost::urls::parse_ipv6_address(host_header.substr(1, close - 1)).has_value();
    }
    std::string_view name = host_header;
    // Only the first colon splits: "a:b:80" leaves the port "b:80", which is not all digits, so it
    // is refused.
    if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        if (!is_port(name.substr(colon + 1))) return false;
        name = name.substr(0, colon);
    }
    if (name.empty()) return false;
    return text::ascii_iequals(name, "localhost") || text::ascii_iequals(name, configured_host) ||
           boost::urls::parse_ipv4_address(name).has_value();
}

bool origin_refused(std::string_view path, std::optional<std::string_view> origin,
                    std::optional<std::string_view> sec_fetch_site) {
    if (path == OAUTH_CALLBACK_PATH) return false;
    if (origin && !origin->empty()) return *origin != TRUSTED_BROWSER_ORIGIN;
    const std::string site = text::ascii_lower(sec_fetch_site.value_or(""));
    return site == "same-site" || site == "cross-site";
}

}  // namespace zelvo::api
