// The event loop's stalls as a 10 ms timer on the loop sees them. A gap between two ticks has two causes:
// the loop's own work (handlers that compute or block), and the time its thread sat ready in the kernel's
// run queue while other processes had the CPUs. On a loaded 2-core machine the second alone reaches tens of
// milliseconds, so every gap is split with the thread's scheduler statistics (Linux; elsewhere the whole
// gap counts as the loop's own).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace zelvo::bench {

class LoopProbe {
public:
    using Clock = std::chrono::steady_clock;

    struct Gap {
        Clock::duration length{};   // between two ticks
        Clock::duration waiting{};  // of which the loop's thread waited for a CPU
        Clock::time_point end;

        Clock::duration own() const { return length - waiting; }
    };

    // Call on the loop, once per tick.
    void tick() {
        const Clock::time_point now = Clock::now();
        const std::optional<std::int64_t> waited = run_queue_wait_ns();
        if (last_) {
            Gap gap{now - *last_, {}, now};
            if (waited && last_wait_) gap.waiting = std::chrono::nanoseconds(*waited - *last_wait_);
            if (gap.length > longest_.length) longest_ = gap;
            if (gap.own() > longest_own_.own()) longest_own_ = gap;
        }
        last_ = now;
        last_wait_ = waited;
    }

    // The longest gap, and the gap with the most time not spent waiting for a CPU.
    const Gap& longest() const { return longest_; }
    const Gap& longest_own() const { return longest_own_; }

private:
    // The calling thread's time in the run queue so far (the second field of its schedstat).
    static std::optional<std::int64_t> run_queue_wait_ns() {
#ifdef __linux__
        std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
        if (file == nullptr) return std::nullopt;
        long long running = 0, waiting = 0;
        const bool read = std::fscanf(file, "%lld %lld", &running, &waiting) == 2;
        std::fclose(file);
        if (read) return waiting;
#endif
        return std::nullopt;
    }

    std::optional<Clock::time_point> last_;
    std::optional<std::int64_t> last_wait_;
    Gap longest_;
    Gap longest_own_;
};

}  // namespace zelvo::bench
