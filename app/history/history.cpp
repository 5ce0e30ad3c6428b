/*
 * Builds the default history summary from a store's Query, counting results for each station and
 * version; the map's key order gives the sorted output.
 */
#include "app/history/history.h"

#include <algorithm>
#include <map>

namespace app {

std::vector<HistorySummaryRow> HistoryStore::Summary(const std::string& since) {
  std::map<std::pair<std::string, std::string>, HistorySummaryRow> rows;
  for (const HistoryRecord& r : Query({})) {
    // Times compare as text, so an empty since skips nothing.
    if (r.timeUtc < since) continue;
    HistorySummaryRow& row = rows[{r.station, r.version}];
    row.station = r.station;
    row.version = r.version;
    ++(r.result == "done" ? row.done : row.failed);
    row.last = std::max(row.last, r.timeUtc);
  }
  std::vector<HistorySummaryRow> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace app
