// The crash statistics post: the part's bytes are the RC4-enciphered UTF-8
// text the client built, ending in "@#exception_code=0x...@#exception_addr=0x...".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace collector {

struct StatisticsEntry {
  std::string text;            // deciphered
  std::string exception_code;  // "0xC0000005", or "unknown"
};

StatisticsEntry ReadStatistics(std::string_view enciphered);

// "YYYY-MM-DD HH:MM:SS" of a unix time, UTC.
std::string FormatTime(int64_t unix_time);
// "YYYY-MM-DD" of a unix time, UTC.
std::string DayOf(int64_t unix_time);

}  // namespace collector
