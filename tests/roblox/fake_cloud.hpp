// Runs tests/fakes/roblox_cloud.py for the duration of a test and drives its control endpoints, and runs
// coroutines to completion on a test's own event loop.
#pragma once

#include "roblox/oauth.hpp"
#include "support/json_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::testing {

class FakeCloud {
public:
    explicit FakeCloud(std::vector<std::string> arguments = {});
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::string url(std::string_view path = "") const;
    OAuthEndpoints endpoints() const;

    // POST to a control endpoint; the answer's JSON.
    Json control(std::string_view path, const Json& body = Json::object());
    void config(const Json& settings) { control("/_control/config", settings); }
    void faults(std::string_view method, std::string_view path, Json faults);
    Json requests() { return control("/_control/requests"); }
    // The received requests to `path` (a prefix when it ends with "*").
    std::vector<Json> requests_to(std::string_view path);

    // A plain GET without following redirects: status and Location.
    std::pair<long, std::string> get_without_redirect(const std::string& url);

private:
    int pid_ = -1;
    int port_ = 0;
};

// One fake per test suite, reset before every test.
class FakeCloudTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cloud_ = new FakeCloud(); }
    static void TearDownTestSuite() {
        delete cloud_;
        cloud_ = nullptr;
    }
    void SetUp() override { cloud_->control("/_control/reset"); }

    static inline FakeCloud* cloud_ = nullptr;
};

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

}  // namespace zelvo::testing
