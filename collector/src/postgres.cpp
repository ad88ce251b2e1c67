// PostgreSQL for several collector instances sharing one database (and one
// archive folder) behind a load balancer. The same tables as SQLite; the
// group counts are kept by upserts, so concurrent instances never lose one.
#include "store.h"

#include <libpq-fe.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace collector {
namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One row of a result, as the shared row readers take it.
struct Row {
  // Points into a result owned by a Result, so it must not outlive that Result.
  PGresult* result;
  int index;
  // Builds the string from the reported length rather than stopping at a NUL; a SQL NULL reads as
  // an empty string.
  std::string Text(int column) const {
    return std::string(PQgetvalue(result, index, column), static_cast<size_t>(PQgetlength(result, index, column)));
  }
  // std::stoll throws if the text is not an integer; it is used here only on count columns.
  int64_t Int(int column) const { return std::stoll(Text(column)); }
};

// Instances starting together create the tables one after the other.
std::string Schema() {
  // The advisory lock serializes table creation across instances sharing the database. It is held
  // by the session, so the unlock at the end of the same script releases it.
  return "SELECT pg_advisory_lock(7420117);" + TableSchema("BIGSERIAL PRIMARY KEY", "BIGINT") +
         "SELECT pg_advisory_unlock(7420117);\n";
}

class PostgresDatabase : public Database {
 public:
  // Opens a fixed pool of eight connections and creates the tables on the first. If a connection
  // or the schema fails, error is filled and the partly built object is destroyed, and its
  // destructor closes the connections already pooled.
  static std::unique_ptr<Database> Open(const std::string& url, std::string& error) {
    std::unique_ptr<PostgresDatabase> db(new PostgresDatabase());
    for (int i = 0; i < 8; ++i) {
      PGconn* conn = PQconnectdb(url.c_str());
      if (PQstatus(conn) != CONNECTION_OK) {
        error = std::string("cannot connect to PostgreSQL: ") + PQerrorMessage(conn);
        // The failed handle is closed here because it never joined free_, and free_ is all the
        // destructor closes.
        PQfinish(conn);
        return nullptr;
      }
      db->free_.push_back(conn);
    }
    // PQexec runs the whole multi-statement script and returns only the last statement's result,
    // the unlock SELECT, so a tuples result is the normal success.
    Result schema(PQexec(db->free_[0], Schema().c_str()), PQclear);
    if (PQresultStatus(schema.get()) != PGRES_TUPLES_OK && PQresultStatus(schema.get()) != PGRES_COMMAND_OK) {
      error = std::string("cannot create the tables: ") + PQerrorMessage(db->free_[0]);
      return nullptr;
    }
    return db;
  }

  // Only free connections are closed, so no Connection may still be borrowed when the database is
  // destroyed.
  ~PostgresDatabase() override {
    for (PGconn* conn : free_) { PQfinish(conn); }
  }

  // Runs the group upsert, the version upsert and the report insert in one transaction on one
  // borrowed connection, so a report row and its counts are committed together or not at all.
  // Returns the group id, or nullopt with error set after a rollback.
  std::optional<int64_t> AddReport(const NewReport& r, std::string& error) override {
    Connection c(*this);
    if (!Command(c.conn, "BEGIN", {}, error)) { return std::nullopt; }
    // Rolls back into a throwaway string so the caller sees the message of the statement that
    // failed.
    auto fail = [&]() -> std::optional<int64_t> {
      std::string ignored;
      Command(c.conn, "ROLLBACK", {}, ignored);
      return std::nullopt;
    };
    // A new hash starts a group with count 1 and first and last seen at the receive time. An
    // existing hash is incremented in place and keeps the later last_seen, so concurrent inserts
    // of one hash both count. RETURNING gives the id in either case.
    Result group = Query(
        c.conn,
        "INSERT INTO crash_groups(hash, signature, exception_code, module, top_frame, count, "
        "first_seen, last_seen) VALUES($1, $2, $3, $4, $5, 1, $6, $6) ON CONFLICT(hash) DO UPDATE "
        "SET count = crash_groups.count + 1, last_seen = GREATEST(crash_groups.last_seen, "
        "EXCLUDED.last_seen) RETURNING id",
        {r.signature_hash, r.signature_key, r.exception_code, r.module, r.top_frame, std::to_string(r.received)},
        error);
    if (!group || PQntuples(group.get()) != 1) { return fail(); }
    int64_t group_id = std::stoll(PQgetvalue(group.get(), 0, 0));
    // The || chain stops at the first failing statement, and a failed COMMIT also goes through the
    // rollback.
    if (!Command(c.conn,
                 "INSERT INTO group_versions(group_id, version, count) VALUES($1, $2, 1) ON CONFLICT(group_id, "
                 "version) DO UPDATE SET count = group_versions.count + 1",
                 {std::to_string(group_id), r.version}, error) ||
        !Command(c.conn,
                 "INSERT INTO reports(id, group_id, received, device_id, device_type, version, client_time, "
                 "archive_size, os_version, im_version, crash_log, has_minidump) VALUES($1, $2, $3, $4, $5, $6, "
                 "$7, $8, $9, $10, $11, $12)",
                 {r.id, std::to_string(group_id), std::to_string(r.received), r.device_id, r.device_type, r.version,
                  std::to_string(r.client_time), std::to_string(r.archive_size), r.os_version, r.im_version,
                  r.crash_log, r.has_minidump ? "1" : "0"},
                 error) ||
        !Command(c.conn, "COMMIT", {}, error)) {
      return fail();
    }
    return group_id;
  }

  // A single upsert needs no transaction: the first post for a day, version and code inserts 1,
  // and later posts add 1.
  bool AddStatistics(const std::string& day, const std::string& version, const std::string& code,
                     std::string& error) override {
    Connection c(*this);
    return Command(c.conn,
                   "INSERT INTO statistics(day, version, exception_code, count) VALUES($1, $2, $3, 1) ON "
                   "CONFLICT(day, version, exception_code) DO UPDATE SET count = statistics.count + 1",
                   {day, version, code}, error);
  }

  // Returns at most limit groups, ordered by most reports and then by most recent. A failed query
  // yields an empty list and the error is dropped. Column 9 joins the group's six most counted
  // versions as text such as "a (5), b (3)", the same format Versions builds.
  std::vector<GroupRow> Groups(size_t limit) override {
    Connection c(*this);
    std::string error;
    Result rows = Query(c.conn,
                        "SELECT id, hash, signature, exception_code, module, top_frame, count, first_seen, "
                        "last_seen, (SELECT string_agg(version || ' (' || count || ')', ', ') FROM (SELECT version, "
                        "count FROM group_versions v WHERE v.group_id = g.id ORDER BY count DESC, version LIMIT 6) "
                        "AS top) FROM crash_groups g ORDER BY count DESC, last_seen DESC LIMIT $1",
                        {std::to_string(limit)}, error);
    std::vector<GroupRow> groups;
    for (int i = 0; rows && i < PQntuples(rows.get()); ++i) {
      const Row row{rows.get(), i};
      groups.push_back(ReadGroupRow(row));
      groups.back().versions = row.Text(9);
    }
    return groups;
  }

  std::optional<GroupRow> Group(int64_t id) override {
    Connection c(*this);
    std::string error;
    // Exactly one row is required; zero rows and a failed query both read as no such group.
    Result rows = Query(c.conn, std::string(kGroupColumns) + "WHERE id = $1", {std::to_string(id)}, error);
    if (!rows || PQntuples(rows.get()) != 1) { return std::nullopt; }
    GroupRow g = ReadGroupRow(Row{rows.get(), 0});
    g.versions = Versions(c.conn, g.id);
    return g;
  }

  std::vector<ReportRow> Reports(int64_t group_id, size_t limit) override {
    Connection c(*this);
    std::string error;
    // Newest first, capped at limit. ReadReportRow gets false here, unlike the true passed for a
    // single report.
    Result rows = Query(c.conn, std::string(kReportColumns) + "WHERE group_id = $1 ORDER BY received DESC LIMIT $2",
                        {std::to_string(group_id), std::to_string(limit)}, error);
    std::vector<ReportRow> reports;
    for (int i = 0; rows && i < PQntuples(rows.get()); ++i) {
      reports.push_back(ReadReportRow(Row{rows.get(), i}, false));
    }
    return reports;
  }

  std::optional<ReportRow> Report(const std::string& id) override {
    Connection c(*this);
    std::string error;
    Result rows = Query(c.conn, std::string(kReportColumns) + "WHERE id = $1", {id}, error);
    if (!rows || PQntuples(rows.get()) != 1) { return std::nullopt; }
    return ReadReportRow(Row{rows.get(), 0}, true);
  }

  std::vector<StatisticsRow> Statistics(const std::string& since_day) override {
    Connection c(*this);
    std::string error;
    Result rows = Query(c.conn,
                        "SELECT day, version, exception_code, count FROM statistics WHERE day >= $1 "
                        "ORDER BY day, version, exception_code",
                        {since_day}, error);
    std::vector<StatisticsRow> out;
    for (int i = 0; rows && i < PQntuples(rows.get()); ++i) {
      const Row row{rows.get(), i};
      out.push_back({row.Text(0), row.Text(1), row.Text(2), row.Int(3)});
    }
    return out;
  }

  bool HasReport(const std::string& id) override {
    Connection c(*this);
    std::string error;
    Result rows = Query(c.conn, "SELECT 1 FROM reports WHERE id = $1", {id}, error);
    // When the database cannot answer, the archive is taken as known: an
    // orphan sweep must never delete a report's archive by mistake.
    return !rows || PQntuples(rows.get()) == 1;
  }

  int64_t ReportCount() override {
    Connection c(*this);
    std::string error;
    Result rows = Query(c.conn, "SELECT count(*) FROM reports", {}, error);
    // Returns -1 when the count cannot be read, and the health route treats any negative value as
    // the database being unavailable.
    return rows && PQntuples(rows.get()) == 1 ? std::stoll(PQgetvalue(rows.get(), 0, 0)) : -1;
  }

 private:
  // Borrows one connection of the pool for the lifetime of the object; a
  // broken connection is reset before it is used again.
  struct Connection {
    // Blocks while all eight connections are borrowed. The mutex is held only while taking from
    // free_, not while queries run.
    explicit Connection(PostgresDatabase& owner) : db(owner) {
      std::unique_lock<std::mutex> lock(db.mutex_);
      db.available_.wait(lock, [this] { return !db.free_.empty(); });
      conn = db.free_.back();
      db.free_.pop_back();
      // A broken connection is reset with its original parameters before use; if the reset fails
      // too, the following queries fail with their own error.
      if (PQstatus(conn) != CONNECTION_OK) { PQreset(conn); }
    }
    // Returning the connection and waking one waiter keeps the pool at full size. The deleted copy
    // operations mean each borrow is returned exactly once.
    ~Connection() {
      std::lock_guard<std::mutex> lock(db.mutex_);
      db.free_.push_back(conn);
      db.available_.notify_one();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    PostgresDatabase& db;
    PGconn* conn = nullptr;
  };

  // Sends every parameter as text with types inferred by the server and asks for text results. On
  // a failed status the message is copied into error, the original result is freed when it leaves
  // scope, and the caller gets a null Result.
  static Result Query(PGconn* conn, const std::string& sql, const std::vector<std::string>& params,
                      std::string& error) {
    std::vector<const char*> values;
    for (const auto& p : params) { values.push_back(p.c_str()); }
    Result result(
        PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
        PQclear);
    auto status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      error = PQerrorMessage(conn);
      return Result(nullptr, PQclear);
    }
    return result;
  }

  static bool Command(PGconn* conn, const std::string& sql, const std::vector<std::string>& params,
                      std::string& error) {
    return static_cast<bool>(Query(conn, sql, params, error));
  }

  // Uses the same ordering and six-entry cap as the subquery in Groups, so the list and group
  // pages show the same versions text.
  std::string Versions(PGconn* conn, int64_t group_id) {
    std::string error;
    Result rows = Query(conn,
                        "SELECT version, count FROM group_versions WHERE group_id = $1 ORDER BY count DESC, "
                        "version LIMIT 6",
                        {std::to_string(group_id)}, error);
    std::string text;
    for (int i = 0; rows && i < PQntuples(rows.get()); ++i) {
      const Row row{rows.get(), i};
      text += (text.empty() ? "" : ", ") + row.Text(0) + " (" + row.Text(1) + ")";
    }
    return text;
  }

  // mutex_ guards free_, and available_ is notified each time a connection goes back into free_.
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<PGconn*> free_;
};

}  // namespace

std::unique_ptr<Database> OpenPostgres(const std::string& url, std::string& error) {
  return PostgresDatabase::Open(url, error);
}

}  // namespace collector
