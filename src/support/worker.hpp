// Blocking or CPU-heavy work run on a worker executor, with the result handed back to the awaiting
// coroutine on its own executor, so the event loop stays free meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace zelvo {

// Exceptions of `work` reach the caller unchanged. Work handed to a strand runs in the order it was
// handed over, one piece at a time: the way to keep writes to one file in order.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_worker(boost::asio::any_io_executor worker, Work work) {
    using Result = std::invoke_result_t<Work&>;
    // Named before the co_await: GCC 12 destroys the captures of a lambda that is a temporary of the
    // co_await expression twice.
    auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); };
    co_return co_await boost::asio::co_spawn(worker, std::move(task), boost::asio::use_awaitable);
}

}  // namespace zelvo
