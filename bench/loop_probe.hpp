// The event loop's stalls as a 10 ms timer on the loop sees them. A gap between two ticks has two causes:
// the loop's own work (handlers that compute or block), and the time its thread sat ready in the kernel's
// run queue while other processes had the CPUs. On a loaded 2-core machine the second alone reaches tens of
// milliseconds, so every gap is split with the thread's scheduler statistics (Linux; elsewhere the whole
// gap counts as the loop's own). The loop's own part is time on a CPU (handlers that compute) plus time
// blocked in the kernel (a write that waits for the disk, a page fault, a lock another thread holds).
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>

namespace zelvo::bench {

class LoopProbe {
public:
    using Clock = std::chrono::steady_clock;

    struct Gap {
        Clock::duration length{};   // between two ticks
        Clock::duration waiting{};  // of which the loop's thread waited for a CPU
        Clock::duration running{};  // of which it ran
        Clock::time_point end;

        Clock::duration own() const { return length - waiting; }
    };

    // Call on the loop, once per tick.
    void tick() {
        const Clock::time_point now = Clock::now();
        const std::optional<Schedstat> stat = schedstat();
        if (last_) {
            Gap gap{now - *last_, {}, {}, now};
            if (stat && last_stat_) {
                gap.waiting = std::chrono::nanoseconds(stat->waiting_ns - last_stat_->waiting_ns);
                gap.running = std::chrono::nanoseconds(stat->running_ns - last_stat_->running_ns);
            }
            if (gap.length > longest_.length) longest_ = gap;
            if (gap.own() > longest_own_.own()) longest_own_ = gap;
        }
        last_ = now;
        last_stat_ = stat;
    }

    // The longest gap, and the gap with the most time not spent waiting for a CPU.
    const Gap& longest() const { return longest_; }
    const Gap& longest_own() const { return longest_own_; }

private:
    struct Schedstat {
        long long running_ns;  // on a CPU
        long long waiting_ns;  // in the run queue
    };

    // The calling thread's times so far.
    static std::optional<Schedstat> schedstat() {
#ifdef __linux__
        std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
        if (file == nullptr) return std::nullopt;
        Schedstat stat{};
        const bool read = std::fscanf(file, "%lld %lld", &stat.running_ns, &stat.waiting_ns) == 2;
        std::fclose(file);
        if (read) return stat;
#endif
        return std::nullopt;
    }

    std::optional<Clock::time_point> last_;
    std::optional<Schedstat> last_stat_;
    Gap longest_;
    Gap longest_own_;
};

}  // namespace zelvo::bench
