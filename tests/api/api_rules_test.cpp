/*
 * Checks the browser-facing request rules and the sign-in callback page. It covers which Host
 * header values pass for a configured host, which requests are refused by their Origin and
 * Sec-Fetch-Site headers depending on the path, and how the callback page escapes its message and
 * shows success or failure.
 */
#include "api/browser_policy.hpp"
#include "api/callback_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace zelvo::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The table shows that names are matched case-insensitively, with an optional all-digit port and
// IPv6 only in brackets. Loopback forms pass whatever the configured host is, and so does the
// private address listed. A trailing dot, a subdomain, and shortened, numeric or hex spellings of
// the loopback address are refused. "localhost:" with an empty port passes, but ":5331" does not.
TEST(HostAllowed, NamesOnlyALocalClientUses) {
    struct Case {
        std::string_view host;
        std::string_view configured;
        bool allowed;
    };
    const Case cases[] = {
        {"localhost", "127.0.0.1", true},
        {"LocalHost:5331", "127.0.0.1", true},
        {"localhost:", "127.0.0.1", true},
        {"127.0.0.1:5331", "127.0.0.1", true},
        {"192.168.1.20", "127.0.0.1", true},
        {"[::1]:5331", "127.0.0.1", true},
        {"[::ffff:127.0.0.1]", "127.0.0.1", true},
        {"bridge.lan:5331", "bridge.lan", true},
        {"BRIDGE.LAN", "bridge.lan", true},
        {"[::1]", "::1", true},
        // Names a rebinding page would send, and malformed values.
        {"attacker.example", "127.0.0.1", false},
        {"localhost.", "127.0.0.1", false},
        {"sub.localhost", "127.0.0.1", false},
        {"127.0.0.1.nip.io", "127.0.0.1", false},
        {"127.1", "127.0.0.1", false},
        {"2130706433", "127.0.0.1", false},
        {"0x7f.0.0.1", "127.0.0.1", false},
        {"::1", "127.0.0.1", false},
        {"[::1", "127.0.0.1", false},
        {"[::1]x", "127.0.0.1", false},
        {"[::1]:80x", "127.0.0.1", false},
        {"[localhost]", "127.0.0.1", false},
        {"localhost:5331:1", "127.0.0.1", false},
        {"localhost:+80", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {":5331", "127.0.0.1", false},
        {"", "", false},
        {"localhost\r\n", "127.0.0.1", false},
    };
    // The failure message names both the Host value and the configured host, since the same Host
    // can be right under one configuration and wrong under another.
    for (const Case& c : cases) {
        EXPECT_EQ(host_allowed(c.host, c.configured), c.allowed) << "Host: " << c.host << " (configured " << c.configured << ")";
    }
}

// No headers at all pass, and the trusted origin passes even when the fetch is cross-site. An
// empty Origin passes unless Sec-Fetch-Site says cross-site, in any case. "null", a trailing slash
// and the http scheme are refused. Without an Origin, only "same-site" among the listed site
// values is refused. The exact "/oauth/callback" path is exempt, but a trailing slash or different
// letter case loses the exemption.
TEST(OriginRefused, ForeignPagesAndOriginLessBrowserRequestsExceptTheSignInReturn) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> origin;
        std::optional<std::string_view> site;
        bool refused;
    };
    const Case cases[] = {
        {"/status", std::nullopt, std::nullopt, false},
        {"/status", TRUSTED_BROWSER_ORIGIN, "cross-site", false},
        {"/status", "", std::nullopt, false},
        {"/status", "", "CROSS-SITE", true},
        {"/status", "null", std::nullopt, true},
        {"/status", "https://studio.zelvo.com/", std::nullopt, true},
        {"/status", "http://studio.zelvo.com", std::nullopt, true},
        {"/status", std::nullopt, "same-site", true},
        {"/status", std::nullopt, "same-origin", false},
        {"/status", std::nullopt, "none", false},
        {"/status", std::nullopt, "", false},
        {"/oauth/callback", "https://evil.example", "cross-site", false},
        {"/oauth/callback/", "https://evil.example", std::nullopt, true},
        {"/OAUTH/callback", std::nullopt, "cross-site", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(origin_refused(c.path, c.origin, c.site), c.refused)
            << c.path << " Origin " << c.origin.value_or("<none>") << " Sec-Fetch-Site " << c.site.value_or("<none>");
    }
}

TEST(CallbackPage, EscapesTheMessageAndColoursTheOutcome) {
    // The ampersand of an already escaped "&amp;" is escaped again, and the single quote becomes
    // &#x27;.
    EXPECT_EQ(html_escape("it's <b>\"&amp;\"</b>"), "it&#x27;s &lt;b&gt;&quot;&amp;amp;&quot;&lt;/b&gt;");

    // A failed outcome gives status 400 and a red heading, a successful one 200 and a green
    // heading, both as UTF-8 HTML.
    const http::Response failed = _callback_page("Sign-in failed: <script>alert('x')</script>", false);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(failed.body, HasSubstr("<h2 style=\"color: #c62828;\">Sign-in failed: &lt;script&gt;alert(&#x27;x&#x27;)"
                                       "&lt;/script&gt;</h2>"));
    // Since the message is escaped, no literal script tag survives anywhere in the page.
    EXPECT_THAT(failed.body, Not(HasSubstr("<script>")));

    const http::Response done = _callback_page("Signed in to Roblox. You can close this tab.", true);
    EXPECT_EQ(done.status, 200);
    EXPECT_THAT(done.body, HasSubstr("<title>Zelvo Roblox Bridge</title>"));
    EXPECT_THAT(done.body, HasSubstr("<h2 style=\"color: #2e7d32;\">Signed in to Roblox. You can close this tab.</h2>"));
    EXPECT_THAT(done.body, HasSubstr("<p>You can return to the Zelvo Roblox Bridge window.</p>"));
}

}  // namespace
}  // namespace zelvo::api
