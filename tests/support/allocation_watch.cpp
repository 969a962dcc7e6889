/*
 * Records the largest single heap allocation made while a callback runs, using allocator hooks
 * compiled in only when AddressSanitizer is detected. The hooks are installed once, on first use,
 * and from then on every allocation calls on_allocate, which counts a size only while the watching
 * flag is raised; so largest_allocation_during must reset the maximum before raising the flag, and
 * lower the flag again even when the callback throws.
 */
#include "support/allocation_watch.hpp"

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_ALLOCATOR_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_ALLOCATOR_HOOKS 1
#endif
#endif

#if defined(ZELVO_ALLOCATOR_HOOKS)
// From the sanitizers' allocator interface, which GCC does not ship as a header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace zelvo::testing {
namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

[[maybe_unused]] void on_allocate(const volatile void*, std::size_t size) {
    if (!watching.load(std::memory_order_relaxed)) return;
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads seen on failure, so the loop retries until the store succeeds
    // or size no longer exceeds the maximum: with 300 held, 200 leaves it and 500 replaces it.
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

[[maybe_unused]] void on_free(const volatile void*) {}

bool hooks_installed() {
#if defined(ZELVO_ALLOCATOR_HOOKS)
    // A function-local static makes the install happen once, even across threads; a nonzero return
    // counts as installed.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_allocate, on_free) != 0;
    return installed;
#else
    return false;
#endif
}

}  // namespace

std::optional<std::size_t> largest_allocation_during(const std::function<void()>& work) {
    if (!hooks_installed()) {
        work();
        return std::nullopt;
    }
    largest = 0;
    watching = true;
    try {
        work();
    } catch (...) {
        watching = false;
        throw;
    }
    watching = false;
    return largest.load();
}

}  // namespace zelvo::testing
