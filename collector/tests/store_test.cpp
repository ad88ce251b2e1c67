#include "store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace collector {
namespace {

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/collector-store-XXXXXX";
    folder_ = mkdtemp(pattern);
    std::string error;
    db_ = SqliteDatabase::Open(folder_ + "/db.sqlite3", error);
    ASSERT_TRUE(db_) << error;
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  NewReport Report(const std::string& hash, const std::string& version, int64_t when) {
    NewReport r;
    r.id = NewReportId();
    r.received = when;
    r.version = version;
    r.signature_hash = hash;
    r.signature_key = "key-" + hash;
    r.exception_code = "0xC0000005";
    r.crash_log = "<log>";
    return r;
  }

  std::string folder_;
  std::unique_ptr<SqliteDatabase> db_;
};

TEST_F(StoreTest, GroupsCountReportsBySignature) {
  std::string error;
  auto g1 = db_->AddReport(Report("a", "7.22.0.8", 100), error);
  auto g2 = db_->AddReport(Report("a", "7.22.0.9", 300), error);
  auto g3 = db_->AddReport(Report("b", "7.22.0.8", 200), error);
  ASSERT_TRUE(g1 && g2 && g3) << error;
  EXPECT_EQ(*g1, *g2);
  EXPECT_NE(*g1, *g3);
  auto groups = db_->Groups(10);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].count, 2);
  EXPECT_EQ(groups[0].first_seen, 100);
  EXPECT_EQ(groups[0].last_seen, 300);
  EXPECT_EQ(groups[0].versions, "7.22.0.8 (1), 7.22.0.9 (1)");
  EXPECT_EQ(db_->Reports(*g1, 10).size(), 2u);
  EXPECT_EQ(db_->ReportCount(), 3);
  NewReport same = Report("c", "1", 1);
  same.id = db_->Reports(*g3, 1)[0].id;
  EXPECT_FALSE(db_->AddReport(same, error));  // an id is stored once; the failed add changes no count
  EXPECT_EQ(db_->Groups(10).size(), 2u);
}

TEST_F(StoreTest, ArchivesAreWrittenDurablyAndOrphansCleaned) {
  ArchiveFolder archives(folder_ + "/archives");
  std::string error;
  ASSERT_TRUE(archives.Prepare(error));
  NewReport kept = Report("a", "1", 1);
  ASSERT_TRUE(archives.WriteDurable(kept.id, "bytes", error)) << error;
  ASSERT_TRUE(db_->AddReport(kept, error));
  std::string orphan = NewReportId();
  ASSERT_TRUE(archives.WriteDurable(orphan, "left by a killed run", error));
  std::ofstream(folder_ + "/archives/.incoming-" + NewReportId()) << "half";
  std::ofstream(folder_ + "/archives/notes.txt") << "not ours";
  EXPECT_EQ(archives.CleanOrphans(*db_, 3600), 0u);  // all too young for a shared folder
  EXPECT_EQ(archives.CleanOrphans(*db_, 0), 2u);
  EXPECT_EQ(archives.Read(kept.id), std::string("bytes"));
  EXPECT_FALSE(archives.Read(orphan));
  struct stat info {};
  EXPECT_EQ(stat((folder_ + "/archives/notes.txt").c_str(), &info), 0);
  EXPECT_TRUE(IsReportId(kept.id));
  EXPECT_FALSE(IsReportId("../" + kept.id.substr(3)));
}

}  // namespace
}  // namespace collector
