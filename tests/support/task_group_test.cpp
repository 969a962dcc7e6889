/*
 * Drives TaskGroup on a single-threaded io_context with timer tasks whose log entries show
 * completion order and cancellation. run_on_loop spawns each test body as a coroutine, runs the
 * loop until no work is left, then rethrows whatever the body threw so it fails the test. The
 * tests cover waiting on tasks added during a wait, the two failure policies, bounded waits with
 * shutdown, and cancellation when the group is destroyed.
 */
#include "support/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A task that sleeps, then notes its name; a cancelled one notes "<name> cancelled".
asio::awaitable<void> nap(std::vector<std::string>& log, std::string name, std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // A cancelled wait throws system_error; it is logged and rethrown so the task ends with that
    // error instead of finishing normally.
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        log.push_back(name + " cancelled");
        throw;
    }
    log.push_back(name);
}

// Logs "failing" after the nap, then ends with an exception that the group records as a failure.
asio::awaitable<void> fail_after(std::vector<std::string>& log, std::chrono::milliseconds duration) {
    co_await nap(log, "failing", duration);
    throw std::runtime_error("upload failed");
}

template <class Body>
void run_on_loop(Body body) {
    asio::io_context io;
    std::exception_ptr failure;
    // The handler keeps the body's exception; io.run returns only once all work is done, including
    // tasks spawned through the group.
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr error) { failure = error; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

TEST(TaskGroup, WaitCoversTasksSpawnedWhileWaiting) {
    std::vector<std::string> log;
    run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        TaskGroup group(ex);
        // This task adds another after 20 ms while wait is already pending; it ends at 20 + 40 =
        // 60 ms, after second at 10 and first at 20.
        group.spawn([](TaskGroup& g, std::vector<std::string>& l) -> asio::awaitable<void> {
            co_await nap(l, "first", 20ms);
            g.spawn(nap(l, "spawned later", 40ms));
        }(group, log));
        group.spawn(nap(log, "second", 10ms));
        EXPECT_EQ(group.size(), 2u);
        co_await group.wait();
        EXPECT_EQ(group.size(), 0u);
        EXPECT_EQ(group.first_failure(), nullptr);
        co_await group.wait();  // nothing left: returns at once
    });
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first", "spawned later"}));
}

TEST(TaskGroup, FailureEitherStaysAloneOrCancelsTheOthers) {
    // Each policy gets a fresh log and a fresh loop.
    for (const auto policy : {TaskGroup::OnFailure::keep_others, TaskGroup::OnFailure::cancel_others}) {
        std::vector<std::string> log;
        run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            TaskGroup group(ex, policy);
            group.spawn(fail_after(log, 10ms));
            group.spawn(nap(log, "slow", 200ms));
            co_await group.wait();
            EXPECT_THROW(std::rethrow_exception(group.first_failure()), std::runtime_error);
        });
        // With keep_others the slow task runs its full 200 ms; with cancel_others the failure at
        // 10 ms cancels it.
        const std::string slow = policy == TaskGroup::OnFailure::keep_others ? "slow" : "slow cancelled";
        EXPECT_EQ(log, (std::vector<std::string>{"failing", slow}));
    }
}

TEST(TaskGroup, BoundedWaitsAndShutdown) {
    std::vector<std::string> log;
    run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        TaskGroup group(ex);
        group.spawn(nap(log, "quick", 10ms));
        group.spawn(nap(log, "endless", 1h));
        // After 100 ms only quick has ended, so wait_for returns false with one task left.
        const bool all_ended_early = co_await group.wait_for(100ms);
        EXPECT_FALSE(all_ended_early);
        EXPECT_EQ(group.size(), 1u);
        // shutdown with a 50 ms bound leaves no tasks, and the endless one logs its cancellation.
        co_await group.shutdown(50ms);
        EXPECT_EQ(group.size(), 0u);
        EXPECT_EQ(group.first_failure(), nullptr);  // cancellation is no failure
        // The group still takes new tasks after shutdown.
        group.spawn(nap(log, "after", 10ms));
        const bool all_ended = co_await group.wait_for(1h);
        EXPECT_TRUE(all_ended);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"quick", "endless cancelled", "after"}));
}

TEST(TaskGroup, DestroyingTheGroupCancelsItsTasks) {
    std::vector<std::string> log;
    run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        {
            TaskGroup group(ex);
            // Leaving this scope destroys the group while its task still has an hour to wait.
            group.spawn(nap(log, "orphan", 1h));
        }
        // The 20 ms wait gives the cancelled task a turn to log before the body and the loop end.
        asio::steady_timer settle(ex, 20ms);
        co_await settle.async_wait(asio::use_awaitable);
    });
    EXPECT_EQ(log, std::vector<std::string>{"orphan cancelled"});
}

}  // namespace
}  // namespace zelvo
