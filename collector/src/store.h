// Where reports live: archive files in a folder, written durably under a
// temporary name and renamed into place, and the records in SQLite,
// committed only after the archive is in place. A start removes what a
// killed run left behind (temporary files, archives without a record).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace collector {

struct NewReport {
  std::string id;  // 32 hex characters, also the archive's file name
  int64_t received = 0;
  std::string device_id, device_type, version;
  int64_t client_time = 0;
  int64_t archive_size = 0;
  std::string signature_key, signature_hash, exception_code, module, top_frame;
  std::string os_version, im_version;
  std::string crash_log;  // UTF-8, bounded
  bool has_minidump = false;
};

struct GroupRow {
  int64_t id = 0;
  std::string hash, key, exception_code, module, top_frame;
  int64_t count = 0, first_seen = 0, last_seen = 0;
  std::string versions;  // "7.22.0.8 (3), 7.22.0.9 (1)"
};

struct ReportRow {
  std::string id;
  int64_t group_id = 0, received = 0, client_time = 0, archive_size = 0;
  std::string device_id, device_type, version, os_version, im_version, crash_log;
  bool has_minidump = false;
};

struct StatisticsRow {
  std::string day, version, exception_code;
  int64_t count = 0;
};

// The tables in either dialect: `group_key` is the groups' id column,
// `integer` the 64-bit integer type.
std::string TableSchema(const char* group_key, const char* integer);

// The queries the row readers below follow, column for column; a caller
// adds its WHERE and ORDER.
constexpr const char* kGroupColumns =
    "SELECT id, hash, signature, exception_code, module, top_frame, count, first_seen, last_seen FROM crash_groups ";
constexpr const char* kReportColumns =
    "SELECT id, group_id, received, client_time, archive_size, device_id, device_type, version, os_version, "
    "im_version, has_minidump, crash_log FROM reports ";

// A result row of either database: Int(column) and Text(column).
template <typename Row>
GroupRow ReadGroupRow(const Row& row) {
  GroupRow g;
  g.id = row.Int(0);
  g.hash = row.Text(1);
  g.key = row.Text(2);
  g.exception_code = row.Text(3);
  g.module = row.Text(4);
  g.top_frame = row.Text(5);
  g.count = row.Int(6);
  g.first_seen = row.Int(7);
  g.last_seen = row.Int(8);
  return g;
}

template <typename Row>
ReportRow ReadReportRow(const Row& row, bool with_log) {
  ReportRow r;
  r.id = row.Text(0);
  r.group_id = row.Int(1);
  r.received = row.Int(2);
  r.client_time = row.Int(3);
  r.archive_size = row.Int(4);
  r.device_id = row.Text(5);
  r.device_type = row.Text(6);
  r.version = row.Text(7);
  r.os_version = row.Text(8);
  r.im_version = row.Text(9);
  r.has_minidump = row.Int(10) != 0;
  if (with_log) { r.crash_log = row.Text(11); }
  return r;
}

class Database {
 public:
  virtual ~Database() = default;
  // Adds the record and counts it into its group; returns the group id.
  virtual std::optional<int64_t> AddReport(const NewReport& report, std::string& error) = 0;
  virtual bool AddStatistics(const std::string& day, const std::string& version, const std::string& code,
                             std::string& error) = 0;
  virtual std::vector<GroupRow> Groups(size_t limit) = 0;
  virtual std::optional<GroupRow> Group(int64_t id) = 0;
  virtual std::vector<ReportRow> Reports(int64_t group_id, size_t limit) = 0;
  virtual std::optional<ReportRow> Report(const std::string& id) = 0;
  virtual std::vector<StatisticsRow> Statistics(const std::string& since_day) = 0;
  virtual bool HasReport(const std::string& id) = 0;
  virtual int64_t ReportCount() = 0;
};

class SqliteDatabase : public Database {
 public:
  static std::unique_ptr<SqliteDatabase> Open(const std::string& path, std::string& error);
  ~SqliteDatabase() override;
  std::optional<int64_t> AddReport(const NewReport& report, std::string& error) override;
  bool AddStatistics(const std::string& day, const std::string& version, const std::string& code,
                     std::string& error) override;
  std::vector<GroupRow> Groups(size_t limit) override;
  std::optional<GroupRow> Group(int64_t id) override;
  std::vector<ReportRow> Reports(int64_t group_id, size_t limit) override;
  std::optional<ReportRow> Report(const std::string& id) override;
  std::vector<StatisticsRow> Statistics(const std::string& since_day) override;
  bool HasReport(const std::string& id) override;
  int64_t ReportCount() override;

 private:
  struct PendingReport {
    const NewReport* report = nullptr;
    std::optional<int64_t> group;
    std::string error;
    bool done = false;
  };
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  bool Exec(const char* sql, std::string& error);
  std::string Versions(int64_t group_id);
  std::optional<int64_t> InsertReport(const NewReport& report, std::string& error);
  void CommitBatch(const std::vector<PendingReport*>& batch);
  sqlite3* db_;
  std::mutex mutex_;  // the connection
  std::mutex queue_mutex_;
  std::condition_variable queue_done_;
  std::vector<PendingReport*> queue_;
  bool committing_ = false;
};

// Opens the database a URL names: "postgresql://..." or "postgres://..."
// (when built with libpq), else a SQLite file path.
std::unique_ptr<Database> OpenDatabase(const std::string& url, std::string& error);

class ArchiveFolder {
 public:
  explicit ArchiveFolder(std::string folder) : folder_(std::move(folder)) {}
  bool Prepare(std::string& error);
  // temp name, write, fsync, rename, fsync of the folder.
  bool WriteDurable(const std::string& id, const std::string& bytes, std::string& error);
  void Remove(const std::string& id);
  std::optional<std::string> Read(const std::string& id);
  // Removes temporary files and archives the database does not know; with a
  // grace period only those older than it (other instances may be storing).
  size_t CleanOrphans(Database& database, int64_t grace_seconds);
  std::string PathOf(const std::string& id) const;

 private:
  std::string folder_;
};

std::string NewReportId();
bool IsReportId(const std::string& text);

}  // namespace collector
