#pragma once
// The history the settings name: where it is, opening it, reading it, and one record written
// there at once (the jobs record through app::Recorder instead, off the thread that pumps
// boards).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_spool.h"
#include "common/log.h"

namespace app {

struct Settings;
struct Located;

// The store the settings name, or null for History=none: the SQLite file, or the PostgreSQL
// server behind its spool (SpoolingStore). Throws HistoryError.
std::unique_ptr<HistoryStore> OpenHistory(const Settings& settings);

// The records a query asks for from the settings' history; none when the SQLite file is not
// there yet (reading never creates it). Throws HistoryError, also for History=none. A
// PostgreSQL server's table is made when missing: `notices` then receives MadeTableText.
std::vector<HistoryRecord> QueryHistory(const Settings& settings, const HistoryQuery& query,
                                        std::vector<std::string>* notices = nullptr);

// What the settings' history holds for a query: the store's records and, for a PostgreSQL
// history, those that still wait in the spool (marked), merged newest first; with what could
// not be read. Reading a PostgreSQL history sends what waits in the spool when it can.
struct HistoryListing {
  std::vector<ListedRecord> records;
  std::optional<HistoryError> storeProblem;  // the store could not be read (its records are missing)
  std::optional<HistoryError> spoolProblem;  // the spool could not be read (its records are missing)
  std::vector<std::string> notices;          // what the store said once (MadeTableText)
};
HistoryListing ListHistory(const Settings& settings, const HistoryQuery& query);

// The `history --summary` lines of the settings' history from `since` on. Throws HistoryError.
std::vector<HistorySummaryRow> SummarizeHistory(const Settings& settings, const std::string& since,
                                                std::vector<std::string>* notices = nullptr);

// Fills what a record leaves empty: id (a new UUID), time_utc (now), station (the setting
// Station, else the host name) and tool_version; the identifier in upper case.
HistoryRecord CompleteRecord(const Settings& settings, HistoryRecord record);

// Records one board's outcome at once, on the calling thread, filling what it leaves empty
// (CompleteRecord). A history that cannot be written never changes how the flash ends: the
// warnings sink then gets one line "History not recorded: <cause>"; a record the spool took
// in place of the server gets "History spooled: ...". Returns the record's id, or nothing when
// none was written (History=none, or not recorded). The second form uses a store already open
// (null: none).
std::optional<std::string> RecordFlash(const Settings& settings, HistoryRecord record,
                                       fwm::LogSink& warnings);
std::optional<std::string> RecordFlash(HistoryStore* store, const Settings& settings, HistoryRecord record,
                                       fwm::LogSink& warnings);

}  // namespace app
