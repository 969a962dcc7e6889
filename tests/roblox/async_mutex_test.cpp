/*
 * Tests AsyncMutex, a lock for Boost.Asio coroutines. A task co_awaits lock(), holds the returned
 * Lock while it works, and gives the mutex back when the Lock leaves scope, even when an exception
 * escapes. The tests check that holders enter one at a time in arrival order, that a cancelled
 * waiter leaves the queue, and that a grant to a waiter whose frame is destroyed passes on to the
 * next.
 */
#include "roblox/async_mutex.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

// Three posts back to the executor let every other ready task run in between. If the lock did not
// exclude them, a second task would enter during these yields and its "+" would land between a's
// "+" and "-".
asio::awaitable<void> yield_a_few_times() {
    for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Each task takes the mutex, notes its entry, yields to the loop and notes its exit.
asio::awaitable<void> critical(AsyncMutex& mutex, std::vector<std::string>& log, std::string name, bool fail = false) {
    // The Lock lives until the coroutine returns or throws. With fail set, the throw comes after
    // the exit note, so the next task entering shows the release on exception.
    const AsyncMutex::Lock lock = co_await mutex.lock();
    log.push_back(name + "+");
    co_await yield_a_few_times();
    log.push_back(name + "-");
    if (fail) throw std::runtime_error("failed inside");
}

// asio::detached drops a's exception, so only the log shows that b and c still ran after it.
TEST(AsyncMutex, OneHolderAtATimeInArrivalOrderAndReleasedOnFailure) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> log;
    asio::co_spawn(io, critical(mutex, log, "a", true), asio::detached);
    asio::co_spawn(io, critical(mutex, log, "b"), asio::detached);
    asio::co_spawn(io, critical(mutex, log, "c"), asio::detached);
    io.run();
    EXPECT_THAT(log, ElementsAre("a+", "a-", "b+", "b-", "c+", "c-"));
    EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> log;
    asio::cancellation_signal cancel_b;
    bool b_aborted = false;
    asio::co_spawn(io, critical(mutex, log, "a"), asio::detached);
    // b's completion handler records whether b ended with an exception. The cancel is posted after
    // the three spawns, so it runs once b is already queued behind a.
    asio::co_spawn(io, critical(mutex, log, "b"), asio::bind_cancellation_slot(cancel_b.slot(), [&](std::exception_ptr e) {
                       b_aborted = e != nullptr;
                   }));
    asio::co_spawn(io, critical(mutex, log, "c"), asio::detached);
    asio::post(io, [&] { cancel_b.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_TRUE(b_aborted);
    EXPECT_THAT(log, ElementsAre("a+", "a-", "c+", "c-"));
    EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, AGrantToAWaiterThatIsGoneIsPassedOn) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> log;
    {
        asio::io_context other;
        asio::co_spawn(io, critical(mutex, log, "a"), asio::detached);
        // run_one runs a up to its first yield, so a already holds the mutex.
        io.run_one();  // a holds the mutex
        asio::co_spawn(other, critical(mutex, log, "b"), asio::detached);
        other.run_one();  // b waits behind a
        asio::co_spawn(io, critical(mutex, log, "c"), asio::detached);
        // poll runs only ready work and returns. c's grant depends on b, which cannot run because
        // its loop is never run again.
        io.poll();  // a leaves and grants b, whose loop never runs again; c waits behind b
        EXPECT_THAT(log, ElementsAre("a+", "a-"));
    }  // b's frame is destroyed with its loop
    // poll stopped io when its work ran out, and run returns at once on a stopped context unless
    // restart is called first.
    io.restart();
    io.run();
    EXPECT_THAT(log, ElementsAre("a+", "a-", "c+", "c-"));
    EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace zelvo
