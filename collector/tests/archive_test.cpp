/*
 * Tests ReadReportArchive on gzip-compressed tar bodies built by the fixtures: a normal two-member
 * report, sizes at the 512-byte block edges, a table of malformed or oversized inputs each matched
 * to a word in its error, the member-count bound, and member names coming back unchanged.
 */
#include "archive.h"

#include "fixtures.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

using fixtures::Gzip;
using fixtures::Tar;
using fixtures::TarHeader;

TEST(Archive, ReadsFaultpostsTwoMembersInOrder) {
  std::string log = fixtures::Utf16("OS VERSION: 10\n");
  std::string dump = "MDMP" + std::string(1000, 'x');
  ArchiveResult result = ReadReportArchive(Gzip(Tar({{"client_info.txt", log}, {"Nimbrel.dmp", dump}})), {});
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.members.size(), 2u);
  EXPECT_EQ(result.members[0].name, "client_info.txt");
  EXPECT_EQ(result.members[0].data, log);
  EXPECT_EQ(result.members[1].data, dump);
  // The expected time is an octal literal, the base tar headers store it in.
  EXPECT_EQ(result.members[0].mtime, 014600000000);
  // Both finders return pointers into members, so identity is compared, not content.
  EXPECT_EQ(FindMinidump(result.members), &result.members[1]);
  EXPECT_EQ(FindCrashLog(result.members), &result.members[0]);
}

TEST(Archive, SizesAtBlockEdges) {
  // Empty, one byte, one short of a block, exactly a block, one over, and several blocks.
  for (size_t size : {0u, 1u, 511u, 512u, 513u, 4096u}) {
    ArchiveResult result = ReadReportArchive(Gzip(Tar({{"a", std::string(size, 'q')}})), {});
    ASSERT_TRUE(result.ok) << size << ": " << result.error;
    EXPECT_EQ(result.members[0].data.size(), size);
  }
}

TEST(Archive, HostileInputsAreRefusedWithAReason) {
  std::string good_tar = Tar({{"client_info.txt", std::string(3000, 'l')}, {"Nimbrel.dmp", "MDMP"}});
  std::string good = Gzip(good_tar);
  // The header claims 1 MiB, but only one data block and the end marker follow.
  std::string lying = TarHeader("big", 1u << 20) + std::string(512, 'd') + std::string(1024, '\0');
  // Offsets 0, 257 and 156 are the name, the ustar magic and the type flag of a tar header; after
  // the type becomes '2', Resum makes the checksum fit again so only the type check fails.
  std::string bad_sum = good_tar;
  bad_sum[0] = 'X';
  std::string no_magic = good_tar;
  no_magic[257] = 'x';
  std::string link = good_tar;
  link[156] = '2';
  fixtures::Resum(link);
  std::string bad_size = TarHeader("a", 0, "0000000009x") + std::string(1024, '\0');
  // Keeps the 100 data bytes but drops the zero padding that should fill out their block.
  std::string cut_padding = Tar({{"a", std::string(100, 'a')}}).substr(0, 512 + 100);
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"empty body", "", "truncated"},
      {"not gzip", "plain text, not compressed at all", "not a gzip"},
      {"truncated gzip", good.substr(0, good.size() / 2), "truncated"},
      {"gzip without its trailer", good.substr(0, good.size() - 4), "truncated"},
      {"bytes after the gzip stream", good + "junk", "after the end"},
      {"tar member lying about its size", Gzip(lying), "more data"},
      {"header checksum wrong", Gzip(bad_sum), "checksum"},
      {"no ustar magic", Gzip(no_magic), "magic"},
      {"a link member", Gzip(link), "regular file"},
      {"size field not octal", Gzip(bad_size), "unreadable"},
      {"data cut inside its last block", Gzip(cut_padding), "cut short"},
      {"no end marker", Gzip(good_tar.substr(0, good_tar.size() - 1024)), "end marker"},
      {"only the end marker", Gzip(std::string(1024, '\0')), "no files"},
      {"zip bomb over the bound", Gzip(Tar({{"z", std::string(3u << 20, '\0')}})), "more than"},
  };
  ArchiveLimits limits;
  // The 1 MiB bound is below the 3 MiB of zeros in the zip bomb case.
  limits.max_unpacked = 1u << 20;
  for (const auto& c : cases) {
    ArchiveResult result = ReadReportArchive(c.bytes, limits);
    EXPECT_FALSE(result.ok) << c.what;
    // The reason only has to appear somewhere in the error text.
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << c.what << ": " << result.error;
  }
}

TEST(Archive, MemberCountIsBounded) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 5; ++i) { files.push_back({"f" + std::to_string(i), "x"}); }
  ArchiveLimits limits;
  // Five files against a bound of four fail; a bound of five passes, so the bound counts members
  // inclusively.
  limits.max_members = 4;
  EXPECT_FALSE(ReadReportArchive(Gzip(Tar(files)), limits).ok);
  limits.max_members = 5;
  EXPECT_TRUE(ReadReportArchive(Gzip(Tar(files)), limits).ok);
}

TEST(Archive, NamesAreKeptAsTextOnly) {
  // Path-like and markup names come back verbatim; the reader does not interpret them.
  ArchiveResult result = ReadReportArchive(Gzip(Tar({{"../../etc/passwd", "x"}, {"/abs<b>", "MDMP"}})), {});
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.members[0].name, "../../etc/passwd");
  EXPECT_EQ(result.members[1].name, "/abs<b>");
}

}  // namespace
}  // namespace collector
