#include "roblox/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zelvo {

namespace asio = boost::asio;

struct AsyncMutex::Waiter {
    asio::steady_timer timer;
    bool granted = false;
};

asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Lock(*this);
    }
    Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max())};
    // Leaves the queue even when the frame is destroyed while suspended; a grant that reached a waiter
    // that will never run is passed on, so the mutex is never lost.
    struct Leave {
        AsyncMutex& mutex;
        std::list<Waiter*>::iterator entry;
        bool taken = false;
        ~Leave() {
            const bool granted = (*entry)->granted;
            mutex.waiters_.erase(entry);
            if (granted && !taken) mutex.unlock();
        }
    } leave{*this, waiters_.insert(waiters_.end(), &waiter)};
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!waiter.granted) throw boost::system::system_error(asio::error::operation_aborted);
    leave.taken = true;
    co_return Lock(*this);
}

void AsyncMutex::unlock() {
    for (Waiter* waiter : waiters_) {
        if (!waiter->granted) {
            waiter->granted = true;
            waiter->timer.cancel();
            return;
        }
    }
    locked_ = false;
}

}  // namespace zelvo
