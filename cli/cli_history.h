#pragma once
// `fwmanager history`: the flash history, newest first, as a table, JSON Lines or CSV.
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/history.h"
#include "app/settings.h"

namespace cli {

enum class HistoryFormat { Table, Json, Csv };

// Columns time, station, port, uid, job, version, result, seconds, reason under a header row,
// each padded to its widest cell in terminal columns (a wide CJK character takes two); two
// spaces between them. TAB, line breaks and backslash in a cell show as \t, \n, \r, \\.
std::string HistoryTable(const std::vector<app::HistoryRecord>& records);

// One JSON object on one line with every column by name: bytes and seconds as numbers,
// verified as 1, 0 or null, the rest as strings.
std::string HistoryJsonLine(const app::HistoryRecord& record);

// RFC 4180: a header row of the column names, then one row per record, each ended by CRLF;
// a field with a comma, a double quote, CR or LF is quoted, its quotes doubled.
std::string HistoryCsv(const std::vector<app::HistoryRecord>& records);
std::string CsvField(std::string_view text);

// The `history --summary` lines: tab separated station, version, done, failed, last (TAB, line
// breaks and backslash in a field as \t, \n, \r, \\); or with
// json one object per line with those keys (done and failed as numbers).
std::string HistorySummaryText(const std::vector<app::HistorySummaryRow>& rows, bool json);

// An ISO 8601 time or date as the history's time_utc text ("2024-07-03T08:00:00.000Z"); without
// an offset it is UTC. Empty when the text is no such time.
std::string SinceTime(const std::string& text);

// Prints the records the query asks for. Throws app::HistoryError.
void PrintHistory(const app::Settings& settings, const app::HistoryQuery& query, HistoryFormat format,
                  std::ostream& out);

}  // namespace cli
