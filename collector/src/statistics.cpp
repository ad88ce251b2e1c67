/*
 * Deciphers a statistics post and takes its exception code from the text, and formats unix times
 * as UTC text.
 */
#include "statistics.h"

#include "wire.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace collector {

StatisticsEntry ReadStatistics(std::string_view enciphered) {
  StatisticsEntry entry;
  entry.text = StatisticsCipher(enciphered);
  entry.exception_code = "unknown";
  constexpr std::string_view kMark = "@#exception_code=0x";
  // The last mark decides the code, so an earlier copy of the mark inside the message text does
  // not.
  size_t at = entry.text.rfind(kMark);
  if (at != std::string::npos) {
    std::string_view rest = std::string_view(entry.text).substr(at + kMark.size());
    size_t digits = 0;
    // Up to nine hex digits are counted so that a ninth exposes an over-long code: "0xc0000005@"
    // gives "0xC0000005", while nine digits, or a digit run followed by something other than '@',
    // leave "unknown".
    while (digits < rest.size() && digits < 9 && std::isxdigit(static_cast<unsigned char>(rest[digits]))) { ++digits; }
    bool ends = digits == rest.size() || rest[digits] == '@';
    if (digits == 8 && ends) {
      std::string code = "0x";
      for (size_t i = 0; i < 8; ++i) { code += static_cast<char>(std::toupper(static_cast<unsigned char>(rest[i]))); }
      entry.exception_code = code;
    }
  }
  return entry;
}

std::string FormatTime(int64_t unix_time) {
  std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string DayOf(int64_t unix_time) { return FormatTime(unix_time).substr(0, 10); }

}  // namespace collector
