#pragma once
// The history's records as texts: the columns in order, each record's cells, the numbers.
#include <string>
#include <vector>

#include "app/history/history.h"

namespace app {

// The columns of table flashes, in order: id, time_utc, station, ... tool_version.
const std::vector<std::string>& HistoryColumns();

// A record's columns as texts, in HistoryColumns' order: verified is "1", "0" or "" (NULL),
// seconds the shortest text that reads back as the same number.
std::vector<std::string> HistoryTexts(const HistoryRecord& record);

// The shortest decimal text of a number that reads back as the same number ("12.5", "3").
std::string NumberText(double value);

}  // namespace app
