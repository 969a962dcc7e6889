// A set of coroutines spawned on the event loop and owned together: cancel them all, wait for them all.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>

namespace zelvo {

class TaskGroup {
public:
    enum class OnFailure {
        keep_others,    // a task that throws ends alone
        cancel_others,  // the first task that throws cancels the rest
    };

    explicit TaskGroup(boost::asio::any_io_executor executor, OnFailure on_failure = OnFailure::keep_others);
    // Cancels what still runs; it does not wait, so owners co_await wait() first.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts the task on the group's executor. It runs until it returns, throws or is cancelled.
    void spawn(boost::asio::awaitable<void> task);

    // Delivers terminal cancellation to every running task: its current and every later wait ends
    // with operation_aborted.
    void cancel_all();

    std::size_t size() const noexcept;

    // Ends when no task runs, including tasks spawned while waiting.
    boost::asio::awaitable<void> wait();
    // As wait(), but gives up after `limit`; true when every task ended in time.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);
    // Bounded shutdown for owners that have already asked their tasks to finish: wait up to `grace`,
    // then cancel whatever still runs and wait for it to unwind.
    boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace);

    // The exception of the first task that failed before any cancellation; null when none did.
    std::exception_ptr first_failure() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelvo
