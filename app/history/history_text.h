#pragma once
// The history's records as texts: the columns in order, each record's cells, the numbers.
#include <string>
#include <string_view>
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

// RFC 4180: a header row of the column names, then one row per record, each ended by CRLF;
// a field with a comma, a double quote, CR or LF is quoted, its quotes doubled.
std::string HistoryCsv(const std::vector<HistoryRecord>& records);
std::string CsvField(std::string_view text);

}  // namespace app
