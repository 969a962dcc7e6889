// Runs independent CPU-heavy jobs (image conversions) on worker threads and keeps each job's failure.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace zelvo::formats {

// Runs job(i) for every i below `count` on up to one thread per core and returns when all are done;
// element i holds the exception job i ended with, or nullptr.
std::vector<std::exception_ptr> run_parallel_jobs(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace zelvo::formats
