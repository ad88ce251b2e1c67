/*
 * Unpacks an uploaded report held in memory. Gunzip inflates exactly one gzip member under a byte
 * cap. ReadTar walks the result in 512-byte ustar headers, checking the magic, checksum, type and
 * sizes, and records each regular file as a view into the shared unpacked buffer.
 * ReadReportArchive chains the two, and FindMinidump and FindCrashLog then pick members by their
 * first bytes. Any refusal comes back through Fail as a result with ok false and only the error
 * set.
 */
#include "archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace collector {
namespace {

constexpr size_t kBlock = 512;

// Reads a tar number field: leading spaces are skipped, then octal digits are read, then only NUL
// or space may follow. The guard before each multiply refuses values that would overflow 64 bits,
// and a field with no digits fails, so a blank size is an error rather than zero. Example:
// "0000644\0" gives 420.
bool ParseOctal(std::string_view field, uint64_t& value) {
  // Digits, then NUL or space padding; nothing else.
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') { ++i; }
  value = 0;
  size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    if (value > (UINT64_MAX >> 3)) { return false; }
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != '\0' && field[i] != ' ') { return false; }
  }
  return digits > 0;
}

bool AllZero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

ArchiveResult Fail(std::string error) {
  ArchiveResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

bool Gunzip(std::string_view compressed, size_t max_output, std::string& out, std::string& error) {
  out.clear();
  z_stream stream{};
  // Window bits 15 plus 16 make zlib accept only a gzip header and trailer, not raw or
  // zlib-wrapped deflate.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) {  // gzip wrapper only
    error = "inflate cannot start";
    return false;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  if (compressed.size() > UINT32_MAX) {
    inflateEnd(&stream);
    error = "is too large";
    return false;
  }
  char buffer[65536];
  int status = Z_OK;
  // Inflates 64 KiB at a time. The cap is checked before each append, so out never grows past
  // max_output.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    size_t produced = sizeof buffer - stream.avail_out;
    if (out.size() + produced > max_output) {
      inflateEnd(&stream);
      error = "unpacks to more than " + std::to_string(max_output) + " bytes";
      return false;
    }
    out.append(buffer, produced);
    // Z_BUF_ERROR with no input left means the stream stopped midway; it is reported below as
    // truncated.
    if (status == Z_BUF_ERROR && stream.avail_in == 0) {
      break;  // input ended before the stream did
    }
  }
  size_t left = stream.avail_in;
  inflateEnd(&stream);
  if (status != Z_STREAM_END) {
    error = status == Z_DATA_ERROR ? "not a gzip stream or corrupt" : "gzip stream is truncated";
    return false;
  }
  // Unread input after Z_STREAM_END is trailing bytes or a second gzip member, and is refused.
  if (left != 0) {
    error = "data after the end of the gzip stream";
    return false;
  }
  return true;
}

ArchiveResult ReadTar(std::shared_ptr<const std::string> buffer, const ArchiveLimits& limits) {
  ArchiveResult result;
  result.tar = buffer;
  std::string_view tar = *buffer;
  size_t at = 0;
  bool ended = false;
  // Each pass reads one header block. A fully zero block ends the archive, and running out of
  // whole blocks without one is an error.
  while (at + kBlock <= tar.size()) {
    std::string_view header = tar.substr(at, kBlock);
    if (AllZero(header)) {
      ended = true;
      break;
    }
    if (header.substr(257, 5) != "ustar") { return Fail("tar member without the ustar magic"); }
    uint64_t stored_sum = 0;
    if (!ParseOctal(header.substr(148, 8), stored_sum)) { return Fail("tar header checksum field unreadable"); }
    uint64_t sum = 0;
    // The checksum is the byte sum of the header with its own eight-byte field counted as spaces,
    // which adds 8 × 32 = 256.
    for (size_t i = 0; i < kBlock; ++i) {
      sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
    }
    if (sum != stored_sum) { return Fail("tar header checksum mismatch"); }
    char type = header[156];
    if (type != '0' && type != '\0') { return Fail("tar member is not a regular file"); }
    uint64_t size = 0;
    uint64_t mtime = 0;
    if (!ParseOctal(header.substr(124, 12), size) || !ParseOctal(header.substr(136, 12), mtime)) {
      return Fail("tar header size or time unreadable");
    }
    at += kBlock;
    // Comparing against the remaining length rather than computing at + size keeps a huge claimed
    // size from overflowing.
    if (size > tar.size() - at) { return Fail("tar member claims more data than the archive holds"); }
    // The count is checked before adding, so exactly max_members members pass and one more fails.
    if (result.members.size() == limits.max_members) {
      return Fail("archive holds more than " + std::to_string(limits.max_members) + " members");
    }
    ArchiveMember member;
    std::string_view name = header.substr(0, 100);
    member.name = std::string(name.substr(0, std::min(name.find('\0'), name.size())));
    member.mtime = static_cast<int64_t>(mtime);
    // The view points into the buffer, which result.tar keeps alive.
    member.data = tar.substr(at, size);
    result.members.push_back(std::move(member));
    // Data fills whole blocks: a 1000-byte member occupies 1024 bytes, and an empty one occupies
    // none.
    uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (padded > tar.size() - at) { return Fail("tar member data block is cut short"); }
    at += padded;
  }
  if (!ended) { return Fail("tar archive has no end marker"); }
  if (result.members.empty()) { return Fail("archive holds no files"); }
  result.ok = true;
  return result;
}

ArchiveResult ReadReportArchive(std::string_view compressed, const ArchiveLimits& limits) {
  auto tar = std::make_shared<std::string>();
  std::string error;
  if (!Gunzip(compressed, limits.max_unpacked, *tar, error)) { return Fail(error); }
  return ReadTar(std::move(tar), limits);
}

const ArchiveMember* FindMinidump(const std::vector<ArchiveMember>& members) {
  for (const auto& member : members) {
    // Data shorter than four bytes compares unequal, so such members are skipped.
    if (member.data.compare(0, 4, "MDMP") == 0) { return &member; }
  }
  return nullptr;
}

const ArchiveMember* FindCrashLog(const std::vector<ArchiveMember>& members) {
  // The crash log is the text member: the one that is not the minidump,
  // preferring one that starts with a UTF-16 byte-order mark.
  const ArchiveMember* other = nullptr;
  for (const auto& member : members) {
    // A member starting with the UTF-16LE byte-order mark wins at once. Otherwise the first member
    // not starting with MDMP is returned, or null if every member is a minidump.
    if (member.data.compare(0, 2, "\xFF\xFE") == 0) { return &member; }
    if (other == nullptr && member.data.compare(0, 4, "MDMP") != 0) { other = &member; }
  }
  return other;
}

}  // namespace collector
