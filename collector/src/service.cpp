/*
 * Installs the collector's HTTP routes on an httplib server: client endpoints for the clock, crash
 * uploads and statistics posts, a health check, and operator pages behind a shared token. An
 * upload is checked step by step (query fields, multipart shape, sign, time window, archive
 * contents), and its crash log is parsed into a signature. The archive file is written before the
 * database row and removed again if the row fails. Each answer records an outcome header, which
 * the logger prints with the time measured from the pre-routing hook.
 */
#include "service.h"

#include "pages.h"
#include "statistics.h"
#include "wire.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace collector {
namespace {

// Carries a one-line outcome from each handler to the logger and the error handler.
constexpr const char* kOutcome = "X-Collector-Outcome";
constexpr const char* kCookie = "collector_token";

// Set by the pre-routing hook and read by the logger; as a thread_local, it relies on both running
// on the thread that serves the request.
thread_local std::chrono::steady_clock::time_point request_started;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Without JSON, the outcome itself becomes the plain-text body, so each refusal states its reason
// to the client.
void Answer(httplib::Response& res, int status, const std::string& outcome, const std::string& json = {}) {
  res.status = status;
  res.set_header(kOutcome, outcome);
  if (!json.empty()) {
    res.set_content(json, "application/json");
  } else {
    res.set_content(outcome + "\n", "text/plain; charset=utf-8");
  }
}

// Returns the value of the first cookie called name, or empty if there is none: "a=1;
// collector_token=xyz" gives "xyz" for collector_token. Only leading spaces are trimmed, and the
// "=" in the prefix stops a longer cookie name that merely starts with name from matching.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  std::string cookies = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    std::string piece = cookies.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? cookies.size() : end + 1;
    size_t start = piece.find_first_not_of(' ');
    if (start == std::string::npos) { continue; }
    piece = piece.substr(start);
    if (piece.compare(0, name.size() + 1, name + "=") == 0) { return piece.substr(name.size() + 1); }
  }
  return {};
}

// An empty expected secret never matches, so an unset token keeps every operator request out.
// Sizes are compared first because CRYPTO_memcmp needs equal lengths, and it then compares in time
// that does not depend on where the bytes differ.
bool SameSecret(const std::string& given, const std::string& expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A sign must be 32 lower-case hex characters, as the client writes it.
bool IsSignText(const std::string& text) { return IsReportId(text); }

}  // namespace

void Service::Install(httplib::Server& server) {
  // httplib refuses bodies over max_body with 413 before any handler runs, and the error handler
  // then supplies the reason.
  server.set_payload_max_length(config_.max_body);
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_started = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    static std::mutex log_mutex;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request_started).count();
    std::string outcome = res.get_header_value(kOutcome);
    if (outcome.empty()) { outcome = res.status < 400 ? "ok" : "refused"; }
    std::lock_guard<std::mutex> lock(log_mutex);
    std::printf("%s %s %s %s %d %.1fms %s\n", FormatTime(Now()).c_str(), req.remote_addr.c_str(), req.method.c_str(),
                req.path.c_str(), res.status, ms, outcome.c_str());
    std::fflush(stdout);
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Only responses that no handler has explained get a generic reason, so a handler's own 404
    // text, such as no such group, is kept.
    if (res.get_header_value(kOutcome).empty()) {
      std::string reason = res.status == 413   ? "request body over the size limit"
                           : res.status == 404 ? "no such resource"
                                               : "request refused";
      Answer(res, res.status, reason);
    }
  });

  server.Get(std::string(kTimePath), [](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, "served time", "{\"dumptimestamp\":" + std::to_string(Now()) + "}");
  });

  server.Post(std::string(kDumpPath), [this](const httplib::Request& req, httplib::Response& res) {
    QueryFields fields = RawQuery(req.target);
    auto method = Field(fields, "method");
    auto device_id = Field(fields, "device_id");
    auto device_type = Field(fields, "device_type");
    auto time_text = Field(fields, "time");
    auto sign = Field(fields, "sign");
    auto version = Field(fields, "version");
    // An absent method compares unequal to "set", so every field must be present and method must
    // be exactly "set".
    if (method != std::string("set") || !device_id || !device_type || !time_text || !sign || !version) {
      return Answer(res, 400, "refused: query lacks method=set, device_id, device_type, time, sign or version");
    }
    auto client_time = ParseTime(*time_text);
    if (!client_time || !IsSignText(*sign)) { return Answer(res, 400, "refused: time or sign is malformed"); }
    if (req.files.size() != 1 || !req.has_file("file") || req.get_file_value("file").filename != "filename") {
      return Answer(res, 400, "refused: body is not one multipart part named \"file\"");
    }
    const std::string& archive = req.get_file_value("file").content;
    // The expected sign covers the archive bytes, the time and device fields as they arrived, and
    // the OVSESS cookie, which is empty when the client sends none.
    std::string expected = ExpectedSign(archive, *time_text, *device_id, *device_type, CookieValue(req, "OVSESS"));
    if (*sign != expected) { return Answer(res, 403, "refused: sign does not match the archive and query"); }
    int64_t now = Now();
    // A window of zero or less turns the check off. With a window of 300 and now at 1000, client
    // times 700 through 1300 pass.
    if (config_.sign_window > 0 &&
        (*client_time < now - config_.sign_window || *client_time > now + config_.sign_window)) {
      return Answer(res, 403,
                    "refused: sign time " + *time_text + " is outside the accepted window of " +
                        std::to_string(config_.sign_window) + " s");
    }
    ArchiveResult unpacked = ReadReportArchive(archive, config_.archive);
    if (!unpacked.ok) {
      // An archive refused for unpacking past its size limit becomes 413, like an oversized body;
      // any other archive error is 422.
      return Answer(res, unpacked.error.rfind("unpacks to more than", 0) == 0 ? 413 : 422,
                    "refused: archive " + unpacked.error);
    }
    CrashLog log;
    // An archive without a crash log is still stored, with a signature made from an empty
    // CrashLog.
    if (const ArchiveMember* member = FindCrashLog(unpacked.members)) {
      log = ParseCrashLog(member->data, config_.crash_log);
    }
    Signature signature = MakeSignature(log);
    NewReport report;
    report.id = NewReportId();
    report.received = now;
    report.device_id = CleanText(*device_id);
    report.device_type = CleanText(*device_type);
    // The version read from the crash log takes precedence over the version query field.
    report.version = CleanText(!log.im_version.empty() ? log.im_version : *version);
    report.client_time = *client_time;
    report.archive_size = static_cast<int64_t>(archive.size());
    report.signature_key = signature.key;
    report.signature_hash = signature.hash;
    report.exception_code = signature.exception_code;
    report.module = signature.module;
    report.top_frame = signature.top_frame;
    report.os_version = log.os_version;
    report.im_version = log.im_version;
    report.crash_log = log.text;
    report.has_minidump = FindMinidump(unpacked.members) != nullptr;
    std::string error;
    // The archive is written before any row exists, so no report is committed before its file. An
    // empty id also fails here.
    if (report.id.empty() || !archives_.WriteDurable(report.id, archive, error)) {
      return Answer(res, 500, "not stored: " + error);
    }
    // Optional delay between the archive write and the commit, which widens the time the file
    // exists without its row.
    if (config_.stall_before_commit_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(config_.stall_before_commit_ms));
    }
    auto group = database_.AddReport(report, error);
    if (!group) {
      archives_.Remove(report.id);
      return Answer(res, 500, "not stored: " + error);
    }
    Answer(res, 200, "stored report " + report.id + " in group " + std::to_string(*group),
           "{\"errno\":0,\"report\":\"" + report.id + "\",\"group\":" + std::to_string(*group) + "}");
  });

  server.Post(std::string(kStatisticsPath), [this](const httplib::Request& req, httplib::Response& res) {
    QueryFields fields = RawQuery(req.target);
    auto version = Field(fields, "version");
    if (!version) { return Answer(res, 400, "refused: query lacks version"); }
    if (req.files.size() != 1 || !req.has_file("userfile")) {
      return Answer(res, 400, "refused: body is not one multipart part named \"userfile\"");
    }
    const std::string& content = req.get_file_value("userfile").content;
    if (content.size() > config_.max_statistics) {
      return Answer(res, 413, "refused: statistics text over " + std::to_string(config_.max_statistics) + " bytes");
    }
    StatisticsEntry entry = ReadStatistics(content);
    std::string error;
    // The day comes from the server clock, not the client, and each accepted post adds one to that
    // day's count.
    std::string day = DayOf(Now());
    if (!database_.AddStatistics(day, CleanText(*version), entry.exception_code, error)) {
      return Answer(res, 500, "not stored: " + error);
    }
    Answer(res, 200, "counted " + entry.exception_code + " for " + *version + " on " + day, "{\"errno\":0}");
  });

  server.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    // A negative count means the database could not be queried, and the route answers 503 for as
    // long as that lasts.
    int64_t count = database_.ReportCount();
    if (count < 0) { return Answer(res, 503, "database unavailable", "{\"status\":\"database unavailable\"}"); }
    Answer(res, 200, "healthy", "{\"status\":\"ok\",\"reports\":" + std::to_string(count) + "}");
  });

  // --- operator pages -------------------------------------------------------
  auto authorized = [this](const httplib::Request& req) {
    // Accepts a Bearer header carrying the token first and falls back to the login cookie; both go
    // through SameSecret.
    std::string bearer = req.get_header_value("Authorization");
    if (bearer.compare(0, 7, "Bearer ") == 0 && SameSecret(bearer.substr(7), config_.token)) { return true; }
    return SameSecret(CookieValue(req, kCookie), config_.token);
  };
  // On refusal it sends the login page with 401 and returns false so the route stops.
  auto guard = [authorized](const httplib::Request& req, httplib::Response& res) {
    if (authorized(req)) { return true; }
    res.status = 401;
    res.set_header(kOutcome, "refused: operator token missing or wrong");
    res.set_content(LoginPage(false), "text/html; charset=utf-8");
    return false;
  };
  // The policy blocks scripts and outside loads but allows the inline style element that Page
  // embeds; nosniff keeps the browser on the declared type.
  auto html = [](httplib::Response& res, const std::string& page, const std::string& outcome) {
    res.status = 200;
    res.set_header(kOutcome, outcome);
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(page, "text/html; charset=utf-8");
  };

  server.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
    std::string token = req.get_param_value("token");
    if (!SameSecret(token, config_.token)) {
      res.status = 401;
      // An empty token is a plain visit and gets no failure notice; a wrong token gets one.
      res.set_header(kOutcome, token.empty() ? "login page" : "refused: wrong operator token");
      res.set_content(LoginPage(!token.empty()), "text/html; charset=utf-8");
      return;
    }
    bool over_tls = req.ssl != nullptr;
    // The cookie holds the token itself, which authorized compares later; Secure is added only for
    // requests that arrived over TLS.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; HttpOnly; SameSite=Lax; Path=/" +
                                     (over_tls ? "; Secure" : ""));
    // Only a local path of plain characters: never another site.
    std::string next = req.get_param_value("next");
    // next must start with exactly one slash and use only the listed characters:
    // "/group/5?report=ab" passes, while "//host" or any upper-case letter, dot or colon sends to
    // "/".
    bool local = next.size() > 1 && next[0] == '/' && next[1] != '/' &&
                 next.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789/?=&-_") == std::string::npos;
    res.set_redirect(local ? next : "/");
    res.set_header(kOutcome, "operator signed in");
  });

  server.Get("/", [this, guard, html](const httplib::Request& req, httplib::Response& res) {
    if (guard(req, res)) { html(res, GroupListPage(database_.Groups(500), database_.ReportCount()), "group list"); }
  });

  // At most 18 digits keeps std::stoll within int64_t range.
  server.Get(R"(/group/(\d{1,18}))", [this, guard, html](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res)) { return; }
    auto group = database_.Group(std::stoll(req.matches[1]));
    if (!group) { return Answer(res, 404, "no such group"); }
    auto reports = database_.Reports(group->id, 200);
    std::string wanted = req.get_param_value("report");
    std::optional<ReportRow> shown;
    // A well-formed report id from the query is looked up; otherwise the newest listed report is
    // shown.
    if (IsReportId(wanted)) {
      shown = database_.Report(wanted);
    } else if (!reports.empty()) {
      shown = database_.Report(reports.front().id);
    }
    // A report belonging to another group is dropped, so a group page shows only its own reports'
    // crash logs.
    if (shown && shown->group_id != group->id) { shown.reset(); }
    html(res, GroupPage(*group, reports, shown ? &*shown : nullptr), "group page");
  });

  server.Get("/stats", [this, guard, html](const httplib::Request& req, httplib::Response& res) {
    if (guard(req, res)) {
      // 29 days back plus today gives the 30 days the page describes.
      html(res, StatisticsPage(database_.Statistics(DayOf(Now() - 29 * 86400))), "statistics page");
    }
  });

  // The pattern limits ids to 32 lower-case hex characters and the kind to three words, so both go
  // into file and header names without further checks.
  server.Get(R"(/report/([0-9a-f]{32})/(archive|minidump|crashlog))",
             [this, guard](const httplib::Request& req, httplib::Response& res) {
               if (!guard(req, res)) { return; }
               std::string id = req.matches[1];
               std::string what = req.matches[2];
               // HasReport answers true when the database fails, so in that case a missing file
               // gives 500 rather than 404.
               if (!database_.HasReport(id)) { return Answer(res, 404, "no such report"); }
               auto archive = archives_.Read(id);
               if (!archive) { return Answer(res, 500, "archive file missing"); }
               std::string name = "report-" + id;
               if (what == "archive") {
                 res.set_header("Content-Disposition", "attachment; filename=\"" + name + ".tgz\"");
                 res.set_content(*archive, "application/gzip");
                 res.set_header(kOutcome, "archive download");
                 return;
               }
               // The minidump and crash log are taken by unpacking the stored archive again under
               // the upload limits; an archive that does not unpack reads as holding neither.
               ArchiveResult unpacked = ReadReportArchive(*archive, config_.archive);
               const ArchiveMember* member = !unpacked.ok         ? nullptr
                                             : what == "minidump" ? FindMinidump(unpacked.members)
                                                                  : FindCrashLog(unpacked.members);
               if (member == nullptr) { return Answer(res, 404, "the report holds no " + what); }
               res.set_header("Content-Disposition", "attachment; filename=\"" + name +
                                                         (what == "minidump" ? ".dmp\"" : "-client_info.txt\""));
               res.set_content(std::string(member->data), "application/octet-stream");
               res.set_header(kOutcome, what + " download");
             });
}

}  // namespace collector
