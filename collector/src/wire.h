// What Faultpost puts on the wire, read from the receiving side: the
// request sign, the enciphered statistics body and the raw query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace collector {

inline constexpr std::string_view kTimePath = "/rest/2.0/cumulo/dumptimestamp";
inline constexpr std::string_view kDumpPath = "/rest/2.0/cumulo/dump";
inline constexpr std::string_view kStatisticsPath = "/statistics";

std::string Md5Hex(std::string_view data);

// The sign the client must have put into the query for this archive:
// MD5 over "[cookie^]md5(first 512 archive bytes)^device id^device type^time".
std::string ExpectedSign(std::string_view archive, std::string_view time_text, std::string_view device_id,
                         std::string_view device_type, std::string_view cookie = {});

// RC4 under the statistics key; applying it twice gives the input back.
std::string StatisticsCipher(std::string_view data);

using QueryFields = std::vector<std::pair<std::string, std::string>>;

// The query of a request target as the client wrote it: the client does
// not percent-encode, and it signs the raw text, so values stay raw.
QueryFields RawQuery(std::string_view target);
std::optional<std::string> Field(const QueryFields& fields, std::string_view name);

// The path of a request target (before '?').
std::string_view TargetPath(std::string_view target);

// A time field as the client formats it ("%ld" of a signed 32-bit value).
std::optional<int64_t> ParseTime(std::string_view text);

}  // namespace collector
