/*
 * Hands out job indices from one shared atomic counter to the calling thread and any extra
 * jthreads, so each index runs exactly once and each failure lands in its own slot.
 */
#include "formats/parallel_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace zelvo::formats {

std::vector<std::exception_ptr> run_parallel_jobs(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                job(i);
            } catch (...) {
                // Each slot is written only by the thread that took that index, so no lock is
                // needed.
                failures[i] = std::current_exception();
            }
        }
    };
    // With count 0 this gives 0 threads, and work() still runs once on the caller and finds
    // nothing to do; hardware_concurrency may report 0, hence the max with 1.
    const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
        work();
    }  // joined here
    return failures;
}

}  // namespace zelvo::formats
