// The time texts the bridge stores and shows.
#pragma once

#include <chrono>
#include <string>

namespace zelvo::time_format {

// "2025-03-14T09:30:15+00:00", or with ".000005" when the microseconds (truncated) are not zero.
std::string iso_utc(std::chrono::system_clock::time_point t);
// Local wall-clock "HH:MM:SS" (24-hour).
std::string local_hms(std::chrono::system_clock::time_point t);
// UTC "%Y%m%d-%H%M%S", used in staging names.
std::string utc_stamp(std::chrono::system_clock::time_point t);
// Wall-clock seconds since the epoch as a double (token expiry, pending sign-in states).
double unix_seconds(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace zelvo::time_format
