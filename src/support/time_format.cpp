/*
 * Formats system_clock time points as text: split breaks a time into floored whole seconds and
 * microseconds, the broken-down UTC or local time comes from the platform's reentrant calls
 * (gmtime_s/gmtime_r, localtime_s/localtime_r), and each formatter prints the fields with
 * snprintf.
 */
#include "support/time_format.hpp"

#include <cstdio>
#include <ctime>

namespace zelvo::time_format {
namespace {

std::tm utc_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    // The Windows functions take the tm first and the time second, the reverse of the POSIX ones.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// Whole seconds (floored, also before 1970) and the truncated microseconds within them.
void split(std::chrono::system_clock::time_point t, std::time_t& seconds, long& micros) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch());
    // Flooring keeps micros non-negative: a time 0.5 s before the epoch gives seconds -1 and
    // micros 500000.
    const auto s = floor<std::chrono::seconds>(us);
    seconds = static_cast<std::time_t>(s.count());
    micros = static_cast<long>((us - s).count());
}

}  // namespace

std::string iso_utc(std::chrono::system_clock::time_point t) {
    std::time_t seconds;
    long micros;
    split(t, seconds, micros);
    const std::tm tm = utc_tm(seconds);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // n is the length written so far, so the fraction lands right after the seconds; %06ld pads,
    // so 5 µs prints ".000005".
    if (micros != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06ld", micros);
    return std::string(buf, static_cast<std::size_t>(n)) + "+00:00";
}

std::string local_hms(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(std::chrono::system_clock::to_time_t(t));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string utc_stamp(std::chrono::system_clock::time_point t) {
    std::time_t seconds;
    long micros;
    split(t, seconds, micros);
    const std::tm tm = utc_tm(seconds);
    char buf[32];
    // Fractions of a second are dropped.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

double unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace zelvo::time_format
