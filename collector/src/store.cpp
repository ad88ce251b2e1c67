/*
 * Keeps crash records in SQLite and archive files in a folder. Report inserts queue in AddReport,
 * and one caller at a time commits the whole queue through CommitBatch, which runs InsertReport
 * for each under its own savepoint; the read queries share the one connection under mutex_.
 * ArchiveFolder writes each archive under a temporary name, syncs it, renames it to its report id
 * and syncs the folder, and CleanOrphans deletes temporary files and archives whose id has no
 * record.
 */
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace collector {
namespace {

// Owns one prepared statement and finalizes it on scope exit; if preparing fails stmt_ stays null
// and Step reports SQLITE_ERROR, so callers see a failed step.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  // The byte count keeps embedded NUL bytes; a NULL column reads as an empty string.
  std::string Text(int i) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Opens a path only to fsync it; with O_DIRECTORY this makes a rename inside that folder durable.
bool SyncPath(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) { return false; }
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The tables of both databases; $KEY and $INT stand for the dialect's types.
constexpr const char* kTables = R"SQL(
CREATE TABLE IF NOT EXISTS crash_groups (
  id $KEY,
  hash TEXT NOT NULL UNIQUE,
  signature TEXT NOT NULL,
  exception_code TEXT NOT NULL,
  module TEXT NOT NULL,
  top_frame TEXT NOT NULL,
  count $INT NOT NULL,
  first_seen $INT NOT NULL,
  last_seen $INT NOT NULL);
CREATE INDEX IF NOT EXISTS crash_groups_by_count ON crash_groups(count DESC, last_seen DESC);
CREATE TABLE IF NOT EXISTS group_versions (
  group_id $INT NOT NULL,
  version TEXT NOT NULL,
  count $INT NOT NULL,
  PRIMARY KEY (group_id, version));
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  group_id $INT NOT NULL,
  received $INT NOT NULL,
  device_id TEXT NOT NULL,
  device_type TEXT NOT NULL,
  version TEXT NOT NULL,
  client_time $INT NOT NULL,
  archive_size $INT NOT NULL,
  os_version TEXT NOT NULL,
  im_version TEXT NOT NULL,
  crash_log TEXT NOT NULL,
  has_minidump INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS reports_by_group ON reports(group_id, received DESC);
CREATE TABLE IF NOT EXISTS statistics (
  day TEXT NOT NULL,
  version TEXT NOT NULL,
  exception_code TEXT NOT NULL,
  count $INT NOT NULL,
  PRIMARY KEY (day, version, exception_code));
)SQL";

}  // namespace

std::string TableSchema(const char* group_key, const char* integer) {
  std::string sql = kTables;
  // Both placeholders are four characters long, so each '$' token is replaced over four; the scan
  // resumes after the inserted type. With ("INTEGER PRIMARY KEY", "INTEGER"), "id $KEY" becomes
  // "id INTEGER PRIMARY KEY" and each "$INT" becomes "INTEGER".
  for (size_t at = sql.find('$'); at != std::string::npos; at = sql.find('$', at)) {
    const char* type = sql.compare(at, 4, "$KEY") == 0 ? group_key : integer;
    sql.replace(at, 4, type);
    at += std::strlen(type);
  }
  return sql;
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::Open(const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    error = std::string("cannot open ") + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<SqliteDatabase> database(new SqliteDatabase(db));
  // Waits up to five seconds on a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // WAL with full sync: a commit that returned is on disk.
  if (!database->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", error) ||
      !database->Exec(TableSchema("INTEGER PRIMARY KEY", "INTEGER").c_str(), error)) {
    return nullptr;
  }
  return database;
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(db_); }

bool SqliteDatabase::Exec(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    error = message ? message : "sqlite error";
    sqlite3_free(message);
    return false;
  }
  return true;
}

std::optional<int64_t> SqliteDatabase::InsertReport(const NewReport& r, std::string& error) {
  auto fail = [&]() -> std::optional<int64_t> {
    error = sqlite3_errmsg(db_);
    return std::nullopt;
  };
  // Upserts the group by hash: a new hash starts at count 1 with first and last seen at the
  // received time; a known hash adds 1 and moves last_seen only forward, so an older report
  // arriving late leaves it. RETURNING id gives the id in both cases.
  Statement group(db_,
                  "INSERT INTO crash_groups(hash, signature, exception_code, module, top_frame, count, first_seen, "
                  "last_seen) VALUES(?1, ?2, ?3, ?4, ?5, 1, ?6, ?6) ON CONFLICT(hash) DO UPDATE SET "
                  "count = count + 1, last_seen = max(last_seen, ?6) RETURNING id");
  group.Bind(1, r.signature_hash).Bind(2, r.signature_key).Bind(3, r.exception_code).Bind(4, r.module);
  group.Bind(5, r.top_frame).Bind(6, r.received);
  if (group.Step() != SQLITE_ROW) { return fail(); }
  int64_t group_id = group.Int(0);
  // The second step drives the RETURNING statement to completion before the next insert.
  if (group.Step() != SQLITE_DONE) { return fail(); }
  Statement version(db_,
                    "INSERT INTO group_versions(group_id, version, count) VALUES(?1, ?2, 1) "
                    "ON CONFLICT(group_id, version) DO UPDATE SET count = count + 1");
  version.Bind(1, group_id).Bind(2, r.version);
  if (version.Step() != SQLITE_DONE) { return fail(); }
  // A duplicate report id fails here on the primary key, and the savepoint in CommitBatch undoes
  // the group and version counts made above.
  Statement report(db_,
                   "INSERT INTO reports(id, group_id, received, device_id, device_type, version, client_time, "
                   "archive_size, os_version, im_version, crash_log, has_minidump) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  report.Bind(1, r.id).Bind(2, group_id).Bind(3, r.received).Bind(4, r.device_id).Bind(5, r.device_type);
  report.Bind(6, r.version).Bind(7, r.client_time).Bind(8, r.archive_size).Bind(9, r.os_version);
  report.Bind(10, r.im_version).Bind(11, r.crash_log).Bind(12, static_cast<int64_t>(r.has_minidump ? 1 : 0));
  if (report.Step() != SQLITE_DONE) { return fail(); }
  return group_id;
}

// Runs with mutex_ held and writes each outcome into its PendingReport rather than returning it.
void SqliteDatabase::CommitBatch(const std::vector<PendingReport*>& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  // IMMEDIATE takes the write lock at the start, so a busy database fails here, after the busy
  // timeout, rather than partway through the batch.
  if (!Exec("BEGIN IMMEDIATE", error)) {
    for (auto* p : batch) { p->error = error; }
    return;
  }
  // Each report in its own savepoint: one that fails leaves the others.
  for (auto* p : batch) {
    std::string ignored;
    Exec("SAVEPOINT one", ignored);
    p->group = InsertReport(*p->report, p->error);
    // A failed insert rolls back only its own savepoint; RELEASE then ends the savepoint either
    // way, so the next report starts clean.
    Exec(p->group ? "RELEASE one" : "ROLLBACK TO one; RELEASE one", ignored);
  }
  // When COMMIT fails nothing was kept, so every report, including those that inserted fine, gets
  // the commit error and no group.
  if (!Exec("COMMIT", error)) {
    std::string ignored;
    Exec("ROLLBACK", ignored);
    for (auto* p : batch) {
      p->group.reset();
      p->error = error;
    }
  }
}

// Each PendingReport lives on its caller's stack; its pointer in queue_ stays valid because the
// owner waits here until a committer sets done. A thread arriving while a batch commits waits;
// when woken it either finds itself done or becomes the next committer and takes everything queued
// meanwhile, itself included. Example: A commits alone; B and C queue during that; then B commits
// both B and C in one transaction.
std::optional<int64_t> SqliteDatabase::AddReport(const NewReport& r, std::string& error) {
  // Group commit: whoever finds no commit running commits every report
  // queued so far in one transaction (one sync), the others wait for it.
  PendingReport pending;
  pending.report = &r;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  queue_.push_back(&pending);
  while (!pending.done) {
    if (committing_) {
      queue_done_.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<PendingReport*> batch;
    batch.swap(queue_);
    lock.unlock();
    CommitBatch(batch);
    lock.lock();
    // done is set only under queue_mutex_ and after CommitBatch has filled group and error, so a
    // waiter woken by notify_all reads finished results.
    for (auto* p : batch) { p->done = true; }
    committing_ = false;
    queue_done_.notify_all();
  }
  error = pending.error;
  return pending.group;
}

bool SqliteDatabase::AddStatistics(const std::string& day, const std::string& version, const std::string& code,
                                   std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement add(db_,
                "INSERT INTO statistics(day, version, exception_code, count) VALUES(?1, ?2, ?3, 1) "
                "ON CONFLICT(day, version, exception_code) DO UPDATE SET count = count + 1");
  add.Bind(1, day).Bind(2, version).Bind(3, code);
  if (add.Step() != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// Callers hold mutex_. Lists up to six versions, highest count first and ties by version text, as
// "1.2 (5), 1.3 (2)"; a group with no versions gives an empty string.
std::string SqliteDatabase::Versions(int64_t group_id) {
  Statement versions(db_,
                     "SELECT version, count FROM group_versions WHERE group_id = ?1 ORDER BY count DESC, "
                     "version LIMIT 6");
  versions.Bind(1, group_id);
  std::string text;
  while (versions.Step() == SQLITE_ROW) {
    text += (text.empty() ? "" : ", ") + versions.Text(0) + " (" + std::to_string(versions.Int(1)) + ")";
  }
  return text;
}

std::vector<GroupRow> SqliteDatabase::Groups(size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One statement for the page: the versions come with each group.
  Statement s(db_,
              "SELECT id, hash, signature, exception_code, module, top_frame, count, first_seen, last_seen, "
              "(SELECT group_concat(version || ' (' || count || ')', ', ') FROM (SELECT version, count FROM "
              "group_versions v WHERE v.group_id = g.id ORDER BY count DESC, version LIMIT 6)) "
              "FROM crash_groups g ORDER BY count DESC, last_seen DESC LIMIT ?1");
  s.Bind(1, static_cast<int64_t>(limit));
  std::vector<GroupRow> groups;
  while (s.Step() == SQLITE_ROW) {
    groups.push_back(ReadGroupRow(s));
    // Column 9 is the correlated subquery's text in the same form Versions builds; a group with no
    // versions yields NULL there, which Text turns into an empty string.
    groups.back().versions = s.Text(9);
  }
  return groups;
}

std::optional<GroupRow> SqliteDatabase::Group(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string(kGroupColumns) + "WHERE id = ?1").c_str());
  s.Bind(1, id);
  if (s.Step() != SQLITE_ROW) { return std::nullopt; }
  GroupRow g = ReadGroupRow(s);
  // Versions runs under the mutex_ this method already holds and takes no lock of its own.
  g.versions = Versions(g.id);
  return g;
}

std::vector<ReportRow> SqliteDatabase::Reports(int64_t group_id, size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string(kReportColumns) + "WHERE group_id = ?1 ORDER BY received DESC LIMIT ?2").c_str());
  s.Bind(1, group_id).Bind(2, static_cast<int64_t>(limit));
  std::vector<ReportRow> reports;
  while (s.Step() == SQLITE_ROW) { reports.push_back(ReadReportRow(s, false)); }
  return reports;
}

std::optional<ReportRow> SqliteDatabase::Report(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string(kReportColumns) + "WHERE id = ?1").c_str());
  s.Bind(1, id);
  if (s.Step() != SQLITE_ROW) { return std::nullopt; }
  return ReadReportRow(s, true);
}

std::vector<StatisticsRow> SqliteDatabase::Statistics(const std::string& since_day) {
  std::lock_guard<std::mutex> lock(mutex_);
  // day is compared as text, which orders correctly for the fixed YYYY-MM-DD form.
  Statement s(db_,
              "SELECT day, version, exception_code, count FROM statistics WHERE day >= ?1 "
              "ORDER BY day, version, exception_code");
  s.Bind(1, since_day);
  std::vector<StatisticsRow> rows;
  while (s.Step() == SQLITE_ROW) { rows.push_back({s.Text(0), s.Text(1), s.Text(2), s.Int(3)}); }
  return rows;
}

bool SqliteDatabase::HasReport(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT 1 FROM reports WHERE id = ?1");
  s.Bind(1, id);
  return s.Step() == SQLITE_ROW;
}

int64_t SqliteDatabase::ReportCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT count(*) FROM reports");
  // -1 stands for a failed query, since a real count is never negative.
  return s.Step() == SQLITE_ROW ? s.Int(0) : -1;
}

// --- archive folder ---------------------------------------------------------

std::string NewReportId() {
  // 16 random bytes become 32 lowercase hex characters; if the generator fails the id is empty,
  // which IsReportId rejects.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) { return {}; }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

bool IsReportId(const std::string& text) {
  // Accepts only the shape NewReportId makes: exactly 32 characters of 0-9 and a-f, so uppercase,
  // '/' or '.' fail.
  if (text.size() != 32) { return false; }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) { return false; }
  }
  return true;
}

bool ArchiveFolder::Prepare(std::string& error) {
  if (mkdir(folder_.c_str(), 0750) != 0 && errno != EEXIST) {
    error = "cannot create " + folder_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string ArchiveFolder::PathOf(const std::string& id) const { return folder_ + "/" + id + ".tgz"; }

bool ArchiveFolder::WriteDurable(const std::string& id, const std::string& bytes, std::string& error) {
  // The ".incoming-" prefix is what CleanOrphans treats as a leftover; O_EXCL refuses a name that
  // already exists.
  std::string temp = folder_ + "/.incoming-" + id;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  size_t written = 0;
  // write may store fewer bytes than asked, so the loop continues from the offset; EINTR retries,
  // and a zero-byte write counts as failure since the loop would otherwise never end.
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) { continue; }
    if (n <= 0) {
      error = std::string("write failed: ") + std::strerror(errno);
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name over an
  // empty or partial file.
  if (fsync(fd) != 0) {
    error = std::string("fsync failed: ") + std::strerror(errno);
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  close(fd);
  if (rename(temp.c_str(), PathOf(id).c_str()) != 0) {
    error = std::string("rename failed: ") + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable; if that fails the renamed archive is
  // removed, so a failed call leaves no final file behind.
  if (!SyncPath(folder_, O_RDONLY | O_DIRECTORY)) {
    error = std::string("fsync of the archive folder failed: ") + std::strerror(errno);
    unlink(PathOf(id).c_str());
    return false;
  }
  return true;
}

void ArchiveFolder::Remove(const std::string& id) { unlink(PathOf(id).c_str()); }

std::optional<std::string> ArchiveFolder::Read(const std::string& id) {
  int fd = open(PathOf(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) { return std::nullopt; }
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) { continue; }
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) { break; }
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

size_t ArchiveFolder::CleanOrphans(Database& database, int64_t grace_seconds) {
  DIR* dir = opendir(folder_.c_str());
  if (dir == nullptr) { return 0; }
  std::vector<std::string> names;
  // All names are gathered and the directory closed before any unlink, so deleting does not
  // disturb the listing.
  while (dirent* entry = readdir(dir)) { names.emplace_back(entry->d_name); }
  closedir(dir);
  size_t removed = 0;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& name : names) {
    if (name == "." || name == "..") { continue; }
    std::string path = folder_ + "/" + name;
    struct stat info {};
    // lstat skips symlinks and other non-regular entries; a file modified less than grace_seconds
    // ago is left, so with grace 0 only files dated in the future are spared.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || now - info.st_mtime < grace_seconds) { continue; }
    bool temporary = name.rfind(".incoming-", 0) == 0;
    // An archive name is exactly 36 characters, a 32-character report id plus ".tgz"; any other
    // name that is not a temporary file is never removed.
    bool archive = name.size() == 36 && name.compare(32, 4, ".tgz") == 0 && IsReportId(name.substr(0, 32));
    if (temporary || (archive && !database.HasReport(name.substr(0, 32)))) {
      if (unlink(path.c_str()) == 0) { ++removed; }
    }
  }
  return removed;
}

}  // namespace collector
