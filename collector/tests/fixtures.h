// Small builders for the tests: ustar blocks and gzip streams as Faultpost
// writes them, and UTF-16LE text with a byte-order mark.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

// Writes the header checksum of the 512-byte block at `at` again.
inline void Resum(std::string& tar, size_t at = 0) {
  std::memset(&tar[at + 148], ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) { sum += static_cast<unsigned char>(tar[at + i]); }
  char field[16];
  std::snprintf(field, sizeof field, "%06o ", sum);
  std::memcpy(&tar[at + 148], field, 8);
}

inline std::string TarHeader(const std::string& name, size_t size, const char* size_text = nullptr) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 99));
  std::memcpy(&h[100], "0100666", 7);
  std::memcpy(&h[108], "0000000", 7);
  std::memcpy(&h[116], "0000000", 7);
  char field[16];
  std::snprintf(field, sizeof field, "%011o", static_cast<unsigned>(size));
  std::memcpy(&h[124], size_text ? size_text : field, 11);
  std::memcpy(&h[136], "14600000000", 11);
  h[156] = '0';
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) { sum += c; }
  std::snprintf(field, sizeof field, "%06o ", sum);
  std::memcpy(&h[148], field, 8);
  return h;
}

inline std::string Tar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string tar;
  for (const auto& [name, data] : files) {
    tar += TarHeader(name, data.size());
    tar += data;
    tar.append((512 - data.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  return tar;
}

inline std::string Gzip(const std::string& data) {
  z_stream s{};
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// UTF-8 (BMP only) to UTF-16LE, optionally with a BOM; "\n" becomes CR LF as text mode writes it.
inline std::string Utf16(const std::string& text, bool bom = true) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (size_t i = 0; i < text.size();) {
    unsigned c = static_cast<unsigned char>(text[i]);
    unsigned cp = c;
    if (c >= 0xE0) {
      cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      i += 3;
    } else if (c >= 0xC0) {
      cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      i += 2;
    } else {
      ++i;
    }
    if (cp == '\n') { out += std::string("\r\0", 2); }
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>(cp >> 8);
  }
  return out;
}

}  // namespace fixtures
