// Which requests the local HTTP API serves to browsers: the Host check against DNS rebinding and the
// origin rule that keeps pages of other origins out.
#pragma once

#include <optional>
#include <string_view>

namespace zelvo::api {

// The Zelvo web studio, the one browser origin whose pages may use the API. Compared exactly.
inline constexpr std::string_view TRUSTED_BROWSER_ORIGIN = "https://studio.zelvo.com";
inline constexpr std::string_view OAUTH_CALLBACK_PATH = "/oauth/callback";
inline constexpr std::string_view BROWSER_ORIGIN_REFUSED = "Browser origin is not allowed.";

// Whether a Host header value names this machine the way only a local client would: "localhost", an
// IP literal (IPv6 in brackets) or the configured host, each with any port or none. A page served
// from a rebinding name that resolves to 127.0.0.1 sends that name and is refused.
bool host_allowed(std::string_view host_header, std::string_view configured_host);

// The origin rule: a request from a page of another origin, or an origin-less same-site or cross-site
// browser request, is refused on every path but the sign-in return. An empty Origin counts as none;
// Sec-Fetch-Site is compared lower-cased.
bool origin_refused(std::string_view path, std::optional<std::string_view> origin,
                    std::optional<std::string_view> sec_fetch_site);

}  // namespace zelvo::api
