// The largest single heap allocation made while a piece of work runs, for tests that bound what hostile
// input may ask for at once: an allocator that hands out 2 GB for a few hundred bytes passes every
// functional check when the memory is there, and fails only where it is not.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace zelvo::testing {

// The largest allocation any thread made during `work`; nullopt in a build that cannot watch allocations
// (only the AddressSanitizer build can, through its allocator's hooks). Exceptions from `work` pass through.
std::optional<std::size_t> largest_allocation_during(const std::function<void()>& work);

}  // namespace zelvo::testing
