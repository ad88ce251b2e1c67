/*
 * Builds the operator HTML pages as strings. Each page function assembles a body of tables from
 * store rows and hands it to Page, which wraps it in a document with the shared stylesheet, a
 * navigation bar and the title as heading. Row text passes through Cell or Escape before it
 * reaches markup, while fixed markup and numbers are concatenated directly. The statistics page
 * embeds an SVG chart that StatisticsChart draws from the same rows as its table. Nothing is kept
 * between calls.
 */
#include "pages.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "statistics.h"

namespace collector {
namespace {

// Page inlines this into every page's style element, which is why the operator pages'
// Content-Security-Policy allows inline styles. td.n right-aligns numeric cells, and pre.log caps
// the crash log's height and scrolls.
constexpr const char* kStyle = R"CSS(
body{font-family:sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse;width:100%}
th,td{border-bottom:1px solid #ddd;padding:.3em .5em;text-align:left;vertical-align:top;font-size:.92em}
th{background:#f3f3f3}
td.n{text-align:right}
code,pre{font-family:monospace}
pre.log{background:#f8f8f8;border:1px solid #ddd;padding:.6em;overflow:auto;max-height:40em;white-space:pre}
nav a{margin-right:1em}
.muted{color:#777}
)CSS";

// The title is escaped for both the title element and the heading. body is inserted as given, so
// callers must already have escaped any report text in it.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + Escape(title) +
         "</title><style>" + kStyle +
         "</style></head><body><nav><a href=\"/\">Crash groups</a><a href=\"/stats\">Statistics</a></nav>\n<h1>" +
         Escape(title) + "</h1>\n" + body + "</body></html>\n";
}

// Only text is escaped; cls goes into the attribute unchanged, so it must be a literal class name
// such as "n".
std::string Cell(const std::string& text, const char* cls = nullptr) {
  return std::string(cls ? "<td class=\"" + std::string(cls) + "\">" : "<td>") + Escape(text) + "</td>";
}

}  // namespace

// Replaces the five markup-significant characters with entities, so report text stays inert in
// element content and in single- or double-quoted attributes. A NUL byte becomes the
// replacement-character reference, and every other byte, including non-ASCII UTF-8, is copied
// unchanged.
std::string Escape(std::string_view text) {
  std::string out;
  // Reserves one eighth extra for entities: 80 input bytes reserve 90, and more escapes simply
  // grow the string.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "&#xFFFD;"; break;
      default: out += c;
    }
  }
  return out;
}

// Groups are rendered in the order given, so the caller's query provides the most-frequent-first
// order that the caption states.
std::string GroupListPage(const std::vector<GroupRow>& groups, int64_t report_count) {
  std::string body = "<p class=\"muted\">" + std::to_string(report_count) + " reports in " +
                     std::to_string(groups.size()) + " groups shown, most frequent first. Times are UTC.</p>\n";
  body +=
      "<table id=\"groups\"><tr><th>Group</th><th>Count</th><th>Exception</th><th>Module</th>"
      "<th>Top frame</th><th>First seen</th><th>Last seen</th><th>Versions</th></tr>\n";
  for (const auto& g : groups) {
    // The group id is an integer, so it goes into the link and label unescaped; every text field
    // goes through Cell.
    body += "<tr><td><a href=\"/group/" + std::to_string(g.id) + "\">#" + std::to_string(g.id) + "</a></td>" +
            Cell(std::to_string(g.count), "n") + Cell(g.exception_code) + Cell(g.module) + Cell(g.top_frame) +
            Cell(FormatTime(g.first_seen)) + Cell(FormatTime(g.last_seen)) + Cell(g.versions) + "</tr>\n";
  }
  body += "</table>\n";
  return Page("Crash groups", body);
}

// When shown is not null, its crash log is escaped inside a pre block, which keeps the log's own
// line breaks.
std::string GroupPage(const GroupRow& g, const std::vector<ReportRow>& reports, const ReportRow* shown) {
  std::string body = "<table id=\"group\">";
  auto row = [&](const char* name, const std::string& value) {
    body += "<tr><th>" + std::string(name) + "</th>" + Cell(value) + "</tr>";
  };
  row("Signature", g.key);
  row("Count", std::to_string(g.count));
  row("Exception code", g.exception_code);
  row("Module", g.module);
  row("First seen", FormatTime(g.first_seen));
  row("Last seen", FormatTime(g.last_seen));
  row("Versions", g.versions);
  body +=
      "</table>\n<h2>Reports</h2>\n<table id=\"reports\"><tr><th>Received</th><th>Report</th><th>Device</th>"
      "<th>Version</th><th>OS</th><th>Archive</th><th>Downloads</th></tr>\n";
  for (const auto& r : reports) {
    std::string link = "/group/" + std::to_string(g.id) + "?report=" + r.id;
    std::string downloads = "<a href=\"/report/" + r.id + "/archive\">archive</a> <a href=\"/report/" + r.id +
                            "/crashlog\">crash log</a>";
    // The minidump link appears only when the stored flag says the archive held one; the archive
    // and crash log links are always offered.
    if (r.has_minidump) { downloads += " <a href=\"/report/" + r.id + "/minidump\">minidump</a>"; }
    body += "<tr>" + Cell(FormatTime(r.received)) + "<td><a href=\"" + link + "\"><code>" + r.id + "</code></a></td>" +
            Cell(r.device_id) + Cell(r.version) + Cell(r.os_version) +
            Cell(std::to_string(r.archive_size) + " bytes", "n") + "<td>" + downloads + "</td></tr>\n";
  }
  body += "</table>\n";
  if (shown != nullptr) {
    body += "<h2>Crash log of report <code>" + shown->id + "</code></h2>\n<pre class=\"log\" id=\"crashlog\">" +
            Escape(shown->crash_log) + "</pre>\n";
  }
  return Page("Crash group #" + std::to_string(g.id), body);
}

// Sums counts per day and version across exception codes, then draws one stacked bar per day,
// scaled to the busiest day, with a version legend on the right. Days and versions come out in
// std::map and std::set order, ascending by string.
std::string StatisticsChart(const std::vector<StatisticsRow>& rows) {
  std::map<std::string, std::map<std::string, int64_t>> by_day;  // day -> version -> count
  std::set<std::string> versions;
  for (const auto& r : rows) {
    by_day[r.day][r.version] += r.count;
    versions.insert(r.version);
  }
  // Starts at 1 so the scale divisor is never zero, even with no rows or only zero counts.
  int64_t top = 1;
  for (const auto& [day, counts] : by_day) {
    int64_t sum = 0;
    for (const auto& [version, count] : counts) { sum += count; }
    top = std::max(top, sum);
  }
  static const char* kColors[] = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f",
                                  "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};
  std::map<std::string, const char*> color;
  size_t next = 0;
  // Colours cycle through the ten entries in version order, so an eleventh version reuses the
  // first colour.
  for (const auto& v : versions) { color[v] = kColors[next++ % (sizeof kColors / sizeof *kColors)]; }
  const int bar = 28, gap = 12, height = 220, left = 50, bottom = 40;
  // Width grows 40 pixels per day plus margins: 3 days give 50 + 3*40 + 160 = 330, and the legend
  // starts 140 pixels from the right edge.
  int width = left + static_cast<int>(by_day.size()) * (bar + gap) + 160;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"chart\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height + bottom + 10) +
                    "\" role=\"img\" "
                    "aria-label=\"Crashes per day and version\">";
  svg += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(height) + "\" x2=\"" +
         std::to_string(width - 150) + "\" y2=\"" + std::to_string(height) + "\" stroke=\"#999\"/>";
  svg += "<text x=\"" + std::to_string(left - 6) + "\" y=\"14\" text-anchor=\"end\" font-size=\"11\">" +
         std::to_string(top) + "</text><text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(height) +
         "\" text-anchor=\"end\" font-size=\"11\">0</text>";
  int x = left + gap / 2;
  for (const auto& [day, counts] : by_day) {
    int y = height;
    for (const auto& v : versions) {
      auto found = counts.find(v);
      if (found == counts.end()) { continue; }
      // Scales to at most 210 pixels: with top 42, a count of 21 gives 21*210/42 = 105. Integer
      // truncation can leave a stack a few pixels short of its total.
      int h = static_cast<int>(found->second * (height - 10) / top);
      y -= h;
      svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(bar) +
             "\" height=\"" + std::to_string(h) + "\" fill=\"" + color[v] + "\"><title>" +
             Escape(day + " " + v + ": " + std::to_string(found->second)) + "</title></rect>";
    }
    // The axis label drops the first five characters of the day text.
    svg += "<text x=\"" + std::to_string(x + bar / 2) + "\" y=\"" + std::to_string(height + 14) +
           "\" font-size=\"10\" text-anchor=\"middle\">" + Escape(day.substr(5)) + "</text>";
    x += bar + gap;
  }
  int ly = 14;
  for (const auto& v : versions) {
    svg += "<rect x=\"" + std::to_string(width - 140) + "\" y=\"" + std::to_string(ly - 10) +
           "\" width=\"10\" height=\"10\" fill=\"" + color[v] + "\"/><text x=\"" + std::to_string(width - 125) +
           "\" y=\"" + std::to_string(ly) + "\" font-size=\"11\">" + Escape(v) + "</text>";
    ly += 16;
  }
  svg += "</svg>";
  return svg;
}

std::string StatisticsPage(const std::vector<StatisticsRow>& rows) {
  std::string body =
      "<p class=\"muted\">Crash statistics posts of the last 30 days per day (UTC) and client "
      "version.</p>\n" +
      StatisticsChart(rows) +
      "\n<table id=\"statistics\"><tr><th>Day</th><th>Version</th><th>Exception</th>"
      "<th>Count</th></tr>\n";
  for (const auto& r : rows) {
    body += "<tr>" + Cell(r.day) + Cell(r.version) + Cell(r.exception_code) + Cell(std::to_string(r.count), "n") +
            "</tr>\n";
  }
  body += "</table>\n";
  return Page("Crash statistics", body);
}

// failed only adds the wrong-token notice; the form sends the token to /login as a GET query
// parameter.
std::string LoginPage(bool failed) {
  std::string body = failed ? "<p>That token is not right.</p>" : "";
  body +=
      "<form method=\"get\" action=\"/login\"><label>Operator token <input type=\"password\" name=\"token\">"
      "</label> <button>Open</button></form>\n";
  return Page("Faultpost collector", body);
}

}  // namespace collector
