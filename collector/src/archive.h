// The report archive read back in memory: a gzip stream holding a ustar
// tape archive of plain files. Member names are kept as text for display;
// nothing here touches the file system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

struct ArchiveLimits {
  size_t max_unpacked = 64u << 20;  // bytes of tar after gunzip
  size_t max_members = 16;
};

struct ArchiveMember {
  std::string name;  // as stored, never used as a path
  int64_t mtime = 0;
  std::string_view data;  // inside ArchiveResult::tar
};

struct ArchiveResult {
  bool ok = false;
  std::string error;                       // why the archive was refused, for the reply and the log
  std::shared_ptr<const std::string> tar;  // the unpacked archive the members point into
  std::vector<ArchiveMember> members;
};

// gunzip with a bound on the output; fails on anything but one complete gzip member.
bool Gunzip(std::string_view compressed, size_t max_output, std::string& out, std::string& error);

ArchiveResult ReadTar(std::shared_ptr<const std::string> tar, const ArchiveLimits& limits);
ArchiveResult ReadReportArchive(std::string_view compressed, const ArchiveLimits& limits);

// Which member is which, by content rather than by name.
const ArchiveMember* FindMinidump(const std::vector<ArchiveMember>& members);
const ArchiveMember* FindCrashLog(const std::vector<ArchiveMember>& members);

}  // namespace collector
