// The account session's threads against a fake local API, the port probe against real loopback
// listeners, and the node icons made from logo files.
#include "gui/account_session.hpp"
#include "gui/node_icons.hpp"
#include "gui/port_probe.hpp"
#include "support/image_codec.hpp"

#include "gui/fake_local_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zelvo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers the fake returns for GET /status: signed in with a username, and signed out.
const LocalAnswer SIGNED_IN{200, R"({"oauthConfigured": true, "connected": true, "creatorConfigured": true,
                                     "user_info": {"username": "zo"}})"};
const LocalAnswer SIGNED_OUT{200, R"({"oauthConfigured": true, "connected": false})"};

// Checks up to 1000 times, 10 ms apart, so it gives up after about 10 seconds; the final call
// decides, so a condition that turns true during the last sleep still counts.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
}

TEST(AccountSession, AFailedOrMalformedPollKeepsTheFields) {
    auto api = std::make_shared<FakeLocalApi>();
    AccountSession session(api);
    api->set_status(SIGNED_IN);
    session.poll_status();
    const AccountFields signed_in = session.fields();
    EXPECT_TRUE(signed_in.signed_in);
    // Three answers that must leave the last good fields alone: no answer, an error status with an
    // HTML body, and a 200 whose body is a JSON array rather than an object.
    for (const std::optional<LocalAnswer>& answer :
         {std::optional<LocalAnswer>{}, std::optional<LocalAnswer>{{502, "<html>gateway</html>"}},
          std::optional<LocalAnswer>{{200, "[]"}}}) {
        api->set_status(answer);
        session.poll_status();
        EXPECT_EQ(session.fields(), signed_in);
    }
    // Unlike those, a JSON object body is read even under status 400, and this one resets the
    // fields to AccountFields{}.
    api->set_status(LocalAnswer{400, R"({"detail": "Invalid creator"})"});
    session.poll_status();
    EXPECT_EQ(session.fields(), AccountFields{}) << "an error status with an object body still counts";
}

TEST(AccountSession, OneActionAtATimeThenOnePoll) {
    auto api = std::make_shared<FakeLocalApi>();
    AccountSession session(api);
    api->set_status(SIGNED_OUT);
    session.poll_status();
    // Holding makes the fake block the login request, so the action thread stays inside it and the
    // session stays busy.
    api->hold_actions(true);
    EXPECT_TRUE(session.press_button());
    EXPECT_TRUE(session.busy());
    EXPECT_FALSE(session.press_button()) << "a second press while busy is ignored";
    // Waiting for the request proves the action thread reached the fake before busy is checked
    // again.
    ASSERT_TRUE(api->wait_for("GET /oauth/login"));
    EXPECT_TRUE(session.busy()) << "busy until the worker's poll has finished";
    // The status changes before the release, so the poll the worker makes after its action reads
    // signed in.
    api->set_status(SIGNED_IN);
    api->hold_actions(false);
    ASSERT_TRUE(eventually([&] { return !session.busy(); }));
    EXPECT_TRUE(session.fields().signed_in) << "the worker polled before clearing busy";
    // Exactly one poll follows the action: the first poll, the login, then the worker's poll.
    EXPECT_EQ(api->requests(), (std::vector<std::string>{"GET /status", "GET /oauth/login", "GET /status"}));

    // No longer held, so this press runs straight through; being signed in, it sends the logout as
    // the fourth request.
    EXPECT_TRUE(session.press_button());
    ASSERT_TRUE(eventually([&] { return !session.busy(); }));
    EXPECT_EQ(api->requests().at(3), "POST /oauth/logout") << "signed in, the button signs out";
}

TEST(AccountSession, ThePollThreadSkipsWhileBusyAndStopsWhenClosed) {
    auto api = std::make_shared<FakeLocalApi>();
    AccountSession session(api);
    api->set_status(SIGNED_OUT);
    session.start_polling(20ms);
    // Two polls show the 20 ms thread is running before the action starts.
    ASSERT_TRUE(api->wait_for("GET /status", 2));
    api->hold_actions(true);
    session.press_button();
    ASSERT_TRUE(api->wait_for("GET /oauth/login"));
    // 100 ms spans about five poll periods, during which the held action keeps the session busy.
    std::this_thread::sleep_for(100ms);
    const auto during = api->requests();
    EXPECT_EQ(during.back(), "GET /oauth/login") << "no poll while the action runs";
    api->hold_actions(false);
    ASSERT_TRUE(eventually([&] { return !session.busy(); }));
    session.close();
    // 60 ms lets a poll already in flight finish before the count is taken; the next 100 ms would
    // see about five more polls if the thread were still running.
    std::this_thread::sleep_for(60ms);
    const std::size_t after_close = api->requests().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(api->requests().size(), after_close);
}

// A loopback listener that counts the connections it accepts.
class Listener {
public:
    // Port 0 lets the system choose a free port; the first accept is queued here but runs only
    // once start() runs io_ on thread_.
    Listener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) { accept(); }
    ~Listener() {
        io_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    int accepted() const { return accepted_; }
    void start() {
        thread_ = std::thread([this] { io_.run(); });
    }

private:
    void accept() {
        // The accepted socket is dropped at once; the handler re-arms itself so every connection
        // is counted, and stops re-arming on any error.
        acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket) {
            if (error) return;
            ++accepted_;
            accept();
        });
    }
    // io_ is declared before acceptor_, so it is built first, as the acceptor's initializer needs
    // it.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Atomic because the io thread increments it while the test thread reads it.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The acceptor closes when this returns, leaving a port that was just free and has no listener.
int free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TEST(PortProbe, ListsTheOccupiedPortsOnceInOrder) {
    Listener listener;
    listener.start();
    const int free = free_port();
    EXPECT_EQ(listening_ports("127.0.0.1", {free, listener.port(), listener.port()}),
              (std::vector<int>{listener.port()}));
    // eventually waits because the accept handler runs on the listener thread, after the probe has
    // connected.
    EXPECT_TRUE(eventually([&] { return listener.accepted() == 1; })) << "a port listed twice is probed once";
    EXPECT_EQ(listening_ports("0.0.0.0", {listener.port(), free}), (std::vector<int>{listener.port()}))
        << "the wildcard is probed on loopback";
    EXPECT_EQ(listening_ports("127.0.0.1", {free}), std::vector<int>{});
}

TEST(PortProbe, HostsTextsAndIdentity) {
    // Wildcard hosts map to their loopback address, named hosts pass through, and IPv6 addresses
    // are bracketed in URLs.
    EXPECT_EQ(probe_host("0.0.0.0"), "127.0.0.1");
    EXPECT_EQ(probe_host("::"), "::1");
    EXPECT_EQ(probe_host("localhost"), "localhost");
    EXPECT_EQ(ports_text({5331, 60690}), "5331, 60690");
    EXPECT_EQ(ports_text({60690}), "60690");
    EXPECT_EQ(local_api_base("127.0.0.1", 5331), "http://127.0.0.1:5331");
    EXPECT_EQ(local_api_base("0.0.0.0", 6000), "http://127.0.0.1:6000");
    EXPECT_EQ(local_api_base("::", 5331), "http://[::1]:5331");
    EXPECT_EQ(local_api_base("::1", 5331), "http://[::1]:5331");

    // 200 and 204 with this bridge's name pass; a 500, another bridge's name, a JSON array and
    // plain text all fail.
    const std::pair<LocalAnswer, bool> answers[] = {
        {{200, R"({"status": "ok", "bridge": "zelvo-roblox-bridge"})"}, true},
        {{204, R"({"bridge": "zelvo-roblox-bridge"})"}, true},
        {{500, R"({"bridge": "zelvo-roblox-bridge"})"}, false},
        {{200, R"({"bridge": "another-bridge"})"}, false},
        {{200, R"(["zelvo-roblox-bridge"])"}, false},
        {{200, "bridge: zelvo-roblox-bridge"}, false},
    };
    for (const auto& [answer, bridge] : answers) EXPECT_EQ(is_bridge_status(answer), bridge) << answer.body;
}

// A PNG of 64x64: pure black, with a red square in the middle (rows 16 to 47).
std::string logo_on_black() {
    // Zero-filled, so blue stays 0 everywhere and only red, green and alpha are set.
    std::string rgba(64 * 64 * 4, '\0');
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            char* pixel = &rgba[static_cast<std::size_t>((y * 64 + x) * 4)];
            const bool inside = x >= 16 && x < 48 && y >= 16 && y < 48;
            // Column 0 gets a red of 11, to check that a faint non-zero channel still counts as
            // near-black.
            pixel[0] = static_cast<char>(inside ? 200 : (x == 0 ? 11 : 0));
            pixel[1] = static_cast<char>(inside ? 40 : 0);
            pixel[3] = static_cast<char>(255);
        }
    }
    return image::Image::from_pixels(64, 64, 4, rgba).to_png();
}

// The index (y * width + x) * 4 + channel assumes four bytes per pixel, which the size check in
// the test confirms.
unsigned char at(const RgbaImage& image, int x, int y, int channel) {
    return static_cast<unsigned char>(image.pixels[static_cast<std::size_t>((y * image.width + x) * 4 + channel)]);
}

TEST(NodeIcons, NearBlackBecomesTransparentAndTheVariantIsGreyAndHalfOpaque) {
    // The 64x64 source becomes a 32x32 icon, so the source square 16..47 lands on 8..23, and icon
    // pixel (16,16) comes from the red interior.
    const NodeIcons icons = make_node_icons(logo_on_black());
    ASSERT_EQ(icons.connected.width, 32);
    ASSERT_EQ(icons.connected.height, 32);
    ASSERT_EQ(icons.connected.pixels.size(), 32u * 32 * 4);
    EXPECT_EQ(at(icons.connected, 0, 0, 3), 0) << "a channel of 11 is still near-black";
    EXPECT_EQ(at(icons.connected, 2, 16, 3), 0);
    EXPECT_EQ(at(icons.connected, 16, 16, 3), 255);
    EXPECT_EQ(at(icons.connected, 16, 16, 0), 200);
    EXPECT_EQ(at(icons.connected, 16, 16, 1), 40);
    // Icon pixel (8,8) lies on the square's edge, where resampling mixes red with transparent
    // black; premultiplied alpha keeps red at 200 instead of dimming it.
    EXPECT_EQ(at(icons.connected, 8, 8, 0), 200) << "no dark fringe: alpha is premultiplied while resampling";

    // The weights sum to 65536 and the added 32768 rounds to nearest: (200*19595 + 40*38470 +
    // 32768) >> 16 = 83.
    const unsigned grey = (200 * 19595 + 40 * 38470 + 0 * 7471 + 32768) >> 16;
    EXPECT_EQ(at(icons.disconnected, 16, 16, 0), grey);
    EXPECT_EQ(at(icons.disconnected, 16, 16, 1), grey);
    EXPECT_EQ(at(icons.disconnected, 16, 16, 2), grey);
    // Half of alpha 255, rounded down, is 127; the loop below checks that halving at every pixel.
    EXPECT_EQ(at(icons.disconnected, 16, 16, 3), 127);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            ASSERT_EQ(at(icons.disconnected, x, y, 3), at(icons.connected, x, y, 3) / 2) << x << "," << y;
        }
    }
}

TEST(NodeIcons, TheFirstUsableCandidateWins) {
    // The process id keeps parallel test processes from sharing the directory.
    const fs::path dir = fs::temp_directory_path() / ("zelvo-icons-" + std::to_string(::getpid()));
    fs::create_directories(dir / "zelvo_roblox_bridge");
    std::ofstream(dir / "zelvo_roblox_bridge" / "zelvo-roblox-logo.png", std::ios::binary) << "not an image";
    // The .ico file holds PNG bytes, and the test expects it to load.
    std::ofstream(dir / "app.ico", std::ios::binary) << logo_on_black();
    const auto candidates = node_icon_candidates(dir);
    // Candidate order: the logo in the package folder, the logo beside it, then the icon in each
    // place; only two of the four exist.
    EXPECT_EQ(candidates, (std::vector<fs::path>{dir / "zelvo_roblox_bridge" / "zelvo-roblox-logo.png",
                                                 dir / "zelvo-roblox-logo.png",
                                                 dir / "zelvo_roblox_bridge" / "app.ico", dir / "app.ico"}));
    const auto icons = load_node_icons(candidates);
    ASSERT_TRUE(icons.has_value()) << "the damaged logo is skipped, the icon file used";
    EXPECT_EQ(at(icons->connected, 16, 16, 0), 200);
    fs::remove(dir / "app.ico");
    // With the icon gone, no candidate loads, which gives nullopt rather than an exception.
    EXPECT_FALSE(load_node_icons(candidates).has_value());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvo::gui
