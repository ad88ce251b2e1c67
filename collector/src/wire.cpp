/*
 * Recomputes what the client sends: lowercase MD5 hex, the request sign, the statistics cipher,
 * the raw query fields and the time field.
 */
#include "wire.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // RC4 is only in the low-level API or the legacy provider
#include <openssl/evp.h>
#include <openssl/rc4.h>

#include <charconv>
#include <stdexcept>

namespace collector {
namespace {
// The client's fixed key; its 32 characters are used as the key bytes just as written.
constexpr std::string_view kStatisticsKey = "3C9A5E0B71D4F8266E0AB3C59D17F24E";
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A digest failure throws rather than returning a short string.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) { throw std::runtime_error("md5"); }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

std::string ExpectedSign(std::string_view archive, std::string_view time_text, std::string_view device_id,
                         std::string_view device_type, std::string_view cookie) {
  std::string text;
  // The cookie and its separator appear only when a cookie is given; substr takes the whole
  // archive when it is under 512 bytes.
  if (!cookie.empty()) { text.append(cookie).append("^"); }
  text.append(Md5Hex(archive.substr(0, 512))).append("^");
  text.append(device_id).append("^").append(device_type).append("^").append(time_text);
  return Md5Hex(text);
}

std::string StatisticsCipher(std::string_view data) {
  // A fresh key schedule on each call restarts the keystream, which is why enciphering and
  // deciphering are the same call.
  RC4_KEY key;
  RC4_set_key(&key, static_cast<int>(kStatisticsKey.size()),
              reinterpret_cast<const unsigned char*>(kStatisticsKey.data()));
  std::string out(data.size(), '\0');
  RC4(&key, data.size(), reinterpret_cast<const unsigned char*>(data.data()),
      reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

QueryFields RawQuery(std::string_view target) {
  QueryFields fields;
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) { return fields; }
  std::string_view rest = target.substr(mark + 1);
  // Pieces from "&&" are skipped, a piece without '=' gets an empty value, and repeats are kept in
  // order: "?a=1&&b&a=2" gives (a,1), (b,""), (a,2).
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) { continue; }
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(std::string(piece), std::string());
    } else {
      fields.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
  }
  return fields;
}

std::optional<std::string> Field(const QueryFields& fields, std::string_view name) {
  // The first match wins, so with the query above Field(fields, "a") is "1".
  for (const auto& [key, value] : fields) {
    if (key == name) { return value; }
  }
  return std::nullopt;
}

std::optional<int64_t> ParseTime(std::string_view text) {
  // Eleven characters fit "-2147483648"; from_chars takes no '+' or leading spaces, and trailing
  // text or a value outside 32 bits is refused.
  if (text.empty() || text.size() > 11) { return std::nullopt; }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return value;
}

}  // namespace collector
