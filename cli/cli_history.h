#pragma once
// `fwmanager history`: the flash history, newest first, as a table, JSON Lines or CSV.
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_spool.h"
#include "app/settings.h"

namespace cli {

enum class HistoryFormat { Table, Json, Csv };

// Columns time, station, port, uid, job, version, result, seconds, reason under a header row,
// each padded to its widest cell in terminal columns (a wide CJK character takes two); two
// spaces between them. TAB, line breaks and backslash in a cell show as \t, \n, \r, \\.
std::string HistoryTable(const std::vector<app::HistoryRecord>& records);
// The same with a last column "stored" ("history" or "spool") when a record still waits in the
// spool of a PostgreSQL history; without one, as above.
std::string HistoryTable(const std::vector<app::ListedRecord>& records);

// One JSON object on one line with every column by name: bytes and seconds as numbers,
// verified as 1, 0 or null, the rest as strings.
// A record still in the spool has the key "stored" with the value "spool" besides.
std::string HistoryJsonLine(const app::HistoryRecord& record, bool spooled = false);

// The `history --summary` lines: tab separated station, version, done, failed, last (TAB, line
// breaks and backslash in a field as \t, \n, \r, \\); or with
// json one object per line with those keys (done and failed as numbers).
std::string HistorySummaryText(const std::vector<app::HistorySummaryRow>& rows, bool json);

// An ISO 8601 time or date as the history's time_utc text ("2024-07-03T08:00:00.000Z"); without
// an offset it is UTC. Empty when the text is no such time.
std::string SinceTime(const std::string& text);

// Prints the records the query asks for, with those of a PostgreSQL history that still wait in
// the spool (a spool that cannot be read is one warning on err). Throws app::HistoryError.
void PrintHistory(const app::Settings& settings, const app::HistoryQuery& query, HistoryFormat format,
                  std::ostream& out, std::ostream& err);

}  // namespace cli
