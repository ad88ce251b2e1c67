// The operators' pages, rendered on the server. Every text that came from
// a report goes through Escape.
#pragma once

#include "store.h"

#include <string>
#include <string_view>
#include <vector>

namespace collector {

std::string Escape(std::string_view text);

std::string GroupListPage(const std::vector<GroupRow>& groups, int64_t report_count);
std::string GroupPage(const GroupRow& group, const std::vector<ReportRow>& reports, const ReportRow* shown);
std::string StatisticsPage(const std::vector<StatisticsRow>& rows);
// A bar per day, stacked by version; inline SVG.
std::string StatisticsChart(const std::vector<StatisticsRow>& rows);
std::string LoginPage(bool failed);

}  // namespace collector
