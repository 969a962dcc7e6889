#include "api/bridge_location.hpp"
#include "api/browser_policy.hpp"
#include "api/callback_page.hpp"
#include "api/headless.hpp"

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
    for (const Case& c : cases) {
        EXPECT_EQ(host_allowed(c.host, c.configured), c.allowed) << "Host: " << c.host << " (configured " << c.configured << ")";
    }
}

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
    EXPECT_EQ(html_escape("it's <b>\"&amp;\"</b>"), "it&#x27;s &lt;b&gt;&quot;&amp;amp;&quot;&lt;/b&gt;");

    const http::Response failed = _callback_page("Sign-in failed: <script>alert('x')</script>", false);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(failed.body, HasSubstr("<h2 style=\"color: #c62828;\">Sign-in failed: &lt;script&gt;alert(&#x27;x&#x27;)"
                                       "&lt;/script&gt;</h2>"));
    EXPECT_THAT(failed.body, Not(HasSubstr("<script>")));

    const http::Response done = _callback_page("Signed in to Roblox. You can close this tab.", true);
    EXPECT_EQ(done.status, 200);
    EXPECT_THAT(done.body, HasSubstr("<title>Zelvo Roblox Bridge</title>"));
    EXPECT_THAT(done.body, HasSubstr("<h2 style=\"color: #2e7d32;\">Signed in to Roblox. You can close this tab.</h2>"));
    EXPECT_THAT(done.body, HasSubstr("<p>You can return to the Zelvo Roblox Bridge window.</p>"));
}

TEST(BridgeLocation, TheNearestApplicationBundleStandsForTheExecutable) {
    const std::pair<fs::path, fs::path> cases[] = {
        {"/Applications/Zelvo Bridge.app/Contents/MacOS/zelvo-roblox-bridge", "/Applications/Zelvo Bridge.app"},
        {"/Apps/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/bridge", "/Apps/Outer.app/Contents/Helpers/Inner.app"},
        {"/opt/tools.app", "/opt/tools.app"},
        {"/usr/local/bin/zelvo-roblox-bridge", "/usr/local/bin/zelvo-roblox-bridge"},
        {"/opt/app/bin/bridge", "/opt/app/bin/bridge"},
        {"/opt/.app.d/bridge", "/opt/.app.d/bridge"},
    };
    for (const auto& [executable, expected] : cases) EXPECT_EQ(_app_bundle_or_executable(executable), expected) << executable;
}

TEST(BridgeLocation, ADevelopmentRunReportsItsSourceTree) {
    const fs::path root = fs::temp_directory_path() / ("zelvo-location-" + std::to_string(::getpid()));
    fs::create_directories(root / "src" / "build" / "bin");
    fs::create_directories(root / "installed" / "bin");
    fs::create_directories(root / "src" / "build-other");
    const fs::path source = root / "src";

    EXPECT_EQ(locate_bridge(source / "build" / "bin" / "bridge", source / "build", source), fs::canonical(source));
    EXPECT_EQ(locate_bridge(source / "build" / ".." / "build" / "bin" / "bridge", source / "build", source),
              fs::canonical(source));
    // Outside the build tree, or in a sibling whose name merely starts the same, the executable itself.
    EXPECT_EQ(locate_bridge(root / "installed" / "bin" / "bridge", source / "build", source),
              fs::canonical(root) / "installed" / "bin" / "bridge");
    EXPECT_EQ(locate_bridge(source / "build-other" / "bridge", source / "build", source),
              fs::canonical(source) / "build-other" / "bridge");
    fs::create_directory_symlink(source / "build", root / "link");
    EXPECT_EQ(locate_bridge(root / "link" / "bin" / "bridge", source / "build", source), fs::canonical(source));
    fs::remove_all(root);

    EXPECT_TRUE(running_executable().is_absolute());
    EXPECT_EQ(fs::path(_bridge_executable_path()), fs::canonical(ZELVO_SOURCE_DIR)) << "this test runs from the build tree";
}

TEST(EventEcho, PrintsEachEntryOnceAlsoWhenTheLogDropsItsOldest) {
    using Log = std::vector<std::string>;
    const auto numbered = [](int from, int to) {
        Log log;
        for (int i = from; i <= to; ++i) log.push_back("10:00:00  event " + std::to_string(i));
        return log;
    };
    const struct {
        Log previous;
        Log current;
        std::size_t first_new;
    } cases[] = {
        {{}, {}, 0},
        {{}, {"a", "b"}, 0},
        {{"a", "b"}, {"a", "b"}, 2},
        {{"a", "b"}, {"a", "b", "c"}, 2},
        {{"a", "a"}, {"a", "a", "a"}, 2},               // repeated texts are told apart by their count
        {numbered(1, 100), numbered(3, 102), 98},       // the log is full: its two oldest went
        {numbered(1, 100), numbered(1, 100), 100},
        {{"a", "b"}, {"c"}, 0},                         // more new entries than the log keeps
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelvo::_first_new_event(c.previous, c.current), c.first_new)
            << c.previous.size() << " seen, " << c.current.size() << " now";
    }
}

}  // namespace
}  // namespace zelvo::api
