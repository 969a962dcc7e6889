/*
 * Owns coroutines through a State shared by the group, every completion handler and every waiter,
 * so the State outlives the TaskGroup while any of them still runs. Each spawned task gets a list
 * entry whose cancellation signal is bound to co_spawn's slot. Its completion handler marks the
 * entry done, lowers running, records the first failure that came before any cancellation and,
 * when running reaches zero, wakes the waiters. Waiters sleep on timers registered in State, and
 * wake_waiters cancels those timers to end the sleep early.
 */
#include "support/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>

namespace zelvo {

namespace asio = boost::asio;

struct TaskGroup::State {
    struct Task {
        asio::cancellation_signal signal;
        bool done = false;
    };

    explicit State(asio::any_io_executor ex, OnFailure policy) : executor(std::move(ex)), on_failure(policy) {}

    // cancelled is set first, so the failures that cancellation causes are not recorded as
    // first_failure; tasks already done are skipped.
    void cancel_all() {
        cancelled = true;
        for (Task& task : tasks) {
            if (!task.done) task.signal.emit(asio::cancellation_type::terminal);
        }
    }

    void wake_waiters() {
        // Cancelling a timer ends its wait early, and wait_until then checks running again.
        for (asio::steady_timer* timer : waiters) timer->cancel();
    }

    // Waits until no task runs or the deadline passes; true when none runs.
    static asio::awaitable<bool> wait_until(std::shared_ptr<State> state,
                                            std::chrono::steady_clock::time_point deadline) {
        // A loop rather than one wait, because a waiter woken when running reached zero may find a
        // task spawned since.
        while (state->running > 0) {
            if (std::chrono::steady_clock::now() >= deadline) co_return false;
            asio::steady_timer timer(state->executor, deadline);
            // std::list keeps this iterator valid while other waiters insert and erase.
            const auto registration = state->waiters.insert(state->waiters.end(), &timer);
            // Unregisters even when the frame is destroyed while suspended.
            struct Unregister {
                State& state;
                std::list<asio::steady_timer*>::iterator it;
                ~Unregister() { state.waiters.erase(it); }
            } unregister{*state, registration};
            // as_tuple turns the operation_aborted of a cancelled timer into a value instead of an
            // exception.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return true;
    }

    asio::any_io_executor executor;
    OnFailure on_failure;
    std::list<Task> tasks;
    std::size_t running = 0;
    std::list<asio::steady_timer*> waiters;
    bool cancelled = false;
    std::exception_ptr first_failure;
};

TaskGroup::TaskGroup(asio::any_io_executor executor, OnFailure on_failure)
    : state_(std::make_shared<State>(std::move(executor), on_failure)) {}

TaskGroup::~TaskGroup() {
    state_->cancel_all();
}

void TaskGroup::spawn(asio::awaitable<void> task) {
    // List entries keep their address, so the handler's iterator stays valid until the erase it
    // posts.
    const auto entry = state_->tasks.emplace(state_->tasks.end());
    ++state_->running;
    asio::co_spawn(state_->executor, std::move(task),
                   asio::bind_cancellation_slot(entry->signal.slot(), [state = state_, entry](std::exception_ptr error) {
                       entry->done = true;
                       --state->running;
                       // Only a failure before any cancellation, and only the first, is recorded.
                       if (error && !state->cancelled && !state->first_failure) {
                           state->first_failure = error;
                           if (state->on_failure == OnFailure::cancel_others) state->cancel_all();
                       }
                       if (state->running == 0) state->wake_waiters();
                       // The finished coroutine still unwinds through the cancellation handler kept
                       // in the signal; drop the entry only after that.
                       asio::post(state->executor, [state, entry] { state->tasks.erase(entry); });
                   }));
}

void TaskGroup::cancel_all() {
    state_->cancel_all();
}

std::size_t TaskGroup::size() const noexcept {
    return state_->running;
}

asio::awaitable<void> TaskGroup::wait() {
    co_await State::wait_until(state_, std::chrono::steady_clock::time_point::max());
}

asio::awaitable<bool> TaskGroup::wait_for(std::chrono::steady_clock::duration limit) {
    co_return co_await State::wait_until(state_, std::chrono::steady_clock::now() + limit);
}

asio::awaitable<void> TaskGroup::shutdown(std::chrono::steady_clock::duration grace) {
    // A graceful wait first; only if it times out do cancellation and an unbounded wait follow.
    const bool finished = co_await wait_for(grace);
    if (finished) co_return;
    cancel_all();
    co_await wait();
}

std::exception_ptr TaskGroup::first_failure() const noexcept {
    return state_->first_failure;
}

}  // namespace zelvo
