// A mutual-exclusion lock for coroutines on one event loop: waiting for it suspends the task, not the
// thread, and waiters get it in arrival order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <list>

namespace zelvo {

class AsyncMutex {
public:
    // Holds the mutex until destroyed.
    class Lock {
    public:
        explicit Lock(AsyncMutex& mutex) : mutex_(&mutex) {}
        Lock(Lock&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (mutex_ != nullptr) mutex_->unlock();
        }

    private:
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Suspends until the mutex is free. A task cancelled while it waits leaves the queue and gets
    // operation_aborted.
    boost::asio::awaitable<Lock> lock();

    bool locked() const noexcept { return locked_; }

private:
    struct Waiter;
    void unlock();

    bool locked_ = false;
    std::list<Waiter*> waiters_;
};

}  // namespace zelvo
