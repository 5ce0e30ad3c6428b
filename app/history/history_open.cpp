/*
 * Chooses between the PostgreSQL and the SQLite history by the settings, and reads or records
 * through the HistoryStore interface. Queries and summaries pass a callback to ReadHistory, which
 * opens the store, runs it and closes the store again; a listing then merges in the spool's
 * records. Recording opens a store, completes the record and stores it. Failures while reading are
 * thrown or kept in the listing, whereas a failure to open or store when recording becomes a
 * warning line.
 */
#include "app/history/history_open.h"

#include <QDateTime>
#include <QUuid>
#include <functional>
#include <system_error>

#include "app/history/history_file.h"
#include "app/history/history_spool.h"
#include "app/history/history_sql.h"
#include "app/paths.h"
#include "app/settings.h"
#include "common/text.h"

namespace app {

std::unique_ptr<HistoryStore> OpenHistory(const Settings& settings) {
  if (settings.PostgresHistory()) return OpenPgHistory(settings.historyUrl);
  const std::optional<Located> where = LocateHistory(settings);
  if (!where) return nullptr;
  return OpenSqliteHistory(where->path);
}

namespace {

// What `read` gives of the settings' history, opened for reading; `read` of nothing when the
// SQLite file is not there yet. What the server's store said goes to `notices`.
template <typename Rows>
Rows ReadHistory(const Settings& settings, const std::function<Rows(HistoryStore&)>& read,
                 std::vector<std::string>* notices) {
  if (settings.PostgresHistory()) {
    const std::unique_ptr<HistoryStore> store = OpenPgHistory(settings.historyUrl);
    Rows rows = read(*store);
    // Taken after the read, so that news from opening and from reading are both in it. The
    // caller's list is replaced, not extended, and the SQLite branch leaves it untouched.
    if (notices) *notices = store->TakeNews();
    return rows;
  }
  const std::optional<Located> where = LocateHistory(settings);
  if (!where) throw HistoryError("No history: History=none in " + settings.file.string());
  // Must come before the exists test: exists follows links, so a link that leads nowhere would
  // look like a history not made yet and give an empty result instead of an error.
  CheckHistoryPath(where->path, "the history " + where->path.string());
  std::error_code ec;
  if (!std::filesystem::exists(where->path, ec)) return {};
  SqliteHistoryStore store(where->path, 5000, SqliteHistoryStore::Access::Read);
  return read(store);
}

}  // namespace

std::vector<HistoryRecord> QueryHistory(const Settings& settings, const HistoryQuery& query,
                                        std::vector<std::string>* notices) {
  return ReadHistory<std::vector<HistoryRecord>>(
      settings, [&](HistoryStore& s) { return s.Query(query); }, notices);
}

HistoryListing ListHistory(const Settings& settings, const HistoryQuery& query) {
  HistoryListing out;
  std::vector<HistoryRecord> stored, spooled;
  // The two reads fail separately. When the server cannot be read, its list stays empty and the
  // spooled records are still shown, with the cause in storeProblem.
  try {
    stored = QueryHistory(settings, query, &out.notices);
  } catch (const HistoryError& e) {
    out.storeProblem = e;
    if (!settings.PostgresHistory()) return out;  // no spool to show instead
  }
  try {
    spooled = SpooledRecords(settings, query);
  } catch (const HistoryError& e) {
    out.spoolProblem = e;
  }
  out.records = MergeSpooled(std::move(stored), std::move(spooled), query.last);
  return out;
}

std::vector<HistorySummaryRow> SummarizeHistory(const Settings& settings, const std::string& since,
                                                std::vector<std::string>* notices) {
  return ReadHistory<std::vector<HistorySummaryRow>>(
      settings, [&](HistoryStore& s) { return s.Summary(since); }, notices);
}

HistoryRecord CompleteRecord(const Settings& settings, HistoryRecord record) {
  // Only empty fields are filled, so completing a record a second time keeps its id and time.
  if (record.id.empty()) record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  if (record.timeUtc.empty())
    record.timeUtc = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
  if (record.station.empty()) record.station = StationName(settings);
  if (record.toolVersion.empty()) record.toolVersion = FWM_VERSION;
  record.uid = fwm::AsciiUpper(record.uid);
  return record;
}

std::optional<std::string> RecordFlash(HistoryStore* store, const Settings& settings, HistoryRecord record,
                                       fwm::LogSink& warnings) {
  if (store == nullptr) return std::nullopt;
  // Completed before storing, because the id returned at the end may be the one generated here.
  record = CompleteRecord(settings, std::move(record));
  // Catches every std::exception, not just HistoryError, so that a driver or memory failure also
  // ends as a warning and leaves the flash result alone.
  try {
    const Stored stored = store->Store(record);
    // Kept in the spool: the record will reach the server under this id.
    if (stored.Spooled()) warnings.AddLine(SpooledText(stored.waiting, stored.cause));
  } catch (const std::exception& e) {
    warnings.AddLine("History not recorded: " + fwm::MessageLine(e.what()));
    return std::nullopt;
  }
  return record.id;
}

std::optional<std::string> RecordFlash(const Settings& settings, HistoryRecord record,
                                       fwm::LogSink& warnings) {
  std::unique_ptr<HistoryStore> store;
  try {
    store = OpenHistory(settings);
  } catch (const std::exception& e) {
    warnings.AddLine("History not recorded: " + fwm::MessageLine(e.what()));
    return std::nullopt;
  }
  // A null store (History=none) is passed on and gives nothing, without a warning. The store
  // opened here closes on return, so a caller with many records does better to keep one open and
  // use the other form.
  return RecordFlash(store.get(), settings, std::move(record), warnings);
}

}  // namespace app
