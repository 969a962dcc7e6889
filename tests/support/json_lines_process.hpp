// Runs a peer program (a Python client, curl) while the test's event loop keeps serving, and reads what
// it printed as JSON lines.
#pragma once

#include "support/child_process.hpp"
#include "support/json_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace zelvo::testing {

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// The program runs on a worker thread; the loop is polled every 10 ms meanwhile. Each line of its
// standard output and error becomes one JSON value, or the text "unexpected output: <line>".
inline boost::asio::awaitable<std::vector<Json>> run_json_lines_process(std::vector<std::string> args) {
    using namespace std::chrono_literals;
    auto done = std::async(std::launch::async, [args = std::move(args)] { return run_process(args, true); });
    while (done.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
    std::vector<Json> lines;
    std::istringstream output(done.get().output);
    for (std::string line; std::getline(output, line);) {
        try {
            lines.push_back(Json::parse(line));
        } catch (const Json::exception&) {
            lines.push_back("unexpected output: " + line);
        }
    }
    co_return lines;
}

}  // namespace zelvo::testing
