#pragma once
// The flash history: one record per board once its flash job has ended, done or failed, in the
// store the setting History names (an SQLite file by default, none, or later a PostgreSQL
// server shared by the stations of a line). `fwmanager history` reads it back.
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/pg_uri.h"
#include "common/error.h"
#include "common/log.h"

namespace app {

struct Settings;
struct Located;

// One row of table flashes; the members follow its columns.
struct HistoryRecord {
  std::string id;                // UUID text, the key; RecordFlash makes one when empty
  std::string timeUtc;           // ISO 8601 UTC, "2024-07-03T08:05:00.120Z"; RecordFlash: now when empty
  std::string station;           // RecordFlash: the setting Station when empty
  std::string port;              // the board's serial port
  std::string uid;               // the board's unique identifier (upper-case hex), or empty
  std::string job;               // "cpu", "cpld" or "file"
  std::string version;           // the version name, or the file's base name
  std::string imageSha256;       // lower-case hex SHA-256 of the image as queued (ImageSha256)
  int64_t bytes = 0;             // that image's size
  std::string pace;              // "50ms" or "ready"
  std::optional<bool> verified;  // read back and compared; nothing when not asked
  std::string result;            // "done" or "failed"
  std::string cause;             // why it failed ("write", "verify", ...); empty when done
  std::string reason;            // the failure line; empty when done
  double seconds = 0;            // from the job's start to this board's outcome
  std::string toolVersion;       // RecordFlash: this program's version when empty

  bool operator==(const HistoryRecord&) const = default;
};

// The columns of table flashes, in order: id, time_utc, station, ... tool_version.
const std::vector<std::string>& HistoryColumns();

// A record's columns as texts, in HistoryColumns' order: verified is "1", "0" or "" (NULL),
// seconds the shortest text that reads back as the same number.
std::vector<std::string> HistoryTexts(const HistoryRecord& record);

// The shortest decimal text of a number that reads back as the same number ("12.5", "3").
std::string NumberText(double value);

// A store that cannot be opened, read or written; the message says why.
class HistoryError : public fwm::Error {
 public:
  using fwm::Error::Error;
};

// What `history` asks for: every record, or those of one board, or the newest N; newest first.
struct HistoryQuery {
  std::string uid;             // empty: any board; else hex digits in either case
  std::optional<size_t> last;  // the newest N records
};

// One line of `history --summary`: the records of one station and version.
struct HistorySummaryRow {
  std::string station;
  std::string version;
  int64_t done = 0;
  int64_t failed = 0;
  std::string last;  // the newest record's time_utc

  bool operator==(const HistorySummaryRow&) const = default;
};

// Where records go and come from. Every function throws HistoryError.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  // Stores the record once: a record whose id is already there is not stored again.
  virtual void Record(const HistoryRecord& record) = 0;
  // Newest first (time_utc, then id, both descending).
  virtual std::vector<HistoryRecord> Query(const HistoryQuery& query) = 0;
  // The records from `since` on (a time_utc text; empty: all), by station then version.
  virtual std::vector<HistorySummaryRow> Summary(const std::string& since);
};

// Thrown by Record when the server could not take the record now but the local spool did:
// the record is kept and sent later, so the flash still has its record id.
class HistorySpooled : public HistoryError {
 public:
  HistorySpooled(size_t waiting, const std::string& cause)
      : HistoryError("History spooled: " + std::to_string(waiting) + " records wait for the server (" +
                     cause + ")"),
        waiting_(waiting) {}
  size_t Waiting() const { return waiting_; }

 private:
  size_t waiting_;
};

// Opens (and creates when missing) the SQLite history at `file`: its folder with mode 0700 when
// missing, the file with mode 0600, write-ahead logging, a busy wait of busyTimeoutMs.
std::unique_ptr<HistoryStore> OpenSqliteHistory(const std::filesystem::path& file, int busyTimeoutMs = 5000);

// Where the settings keep the history: History=PATH (relative to the settings file's
// folder), nothing for History=none, else $XDG_STATE_HOME/fwmanager/history.sqlite. A
// PostgreSQL history is shown without its password.
std::optional<Located> LocateHistory(const Settings& settings);

// The store the settings name, or null for History=none. Throws HistoryError.
std::unique_ptr<HistoryStore> OpenHistory(const Settings& settings);

// The records a query asks for from the settings' history; none when the SQLite file is not
// there yet. Reading opens an SQLite history read-only: it never creates or changes it, so a
// history the user may only read is enough. Throws HistoryError, also for History=none.
std::vector<HistoryRecord> QueryHistory(const Settings& settings, const HistoryQuery& query);

// Records one board's outcome once it is known, filling id, time_utc, station and tool_version
// when they are empty. A history that cannot be written never changes how the flash ends: the
// warnings sink then gets one line "History not recorded: <cause>" (the caller says it on
// stderr and in the log). Returns the record's id, or nothing when none was written
// (History=none, or the warning). The second form uses a store already open (null: none).
std::optional<std::string> RecordFlash(const Settings& settings, HistoryRecord record,
                                       fwm::LogSink& warnings);
std::optional<std::string> RecordFlash(HistoryStore* store, const Settings& settings, HistoryRecord record,
                                       fwm::LogSink& warnings);

// The records of a PostgreSQL history the server could not take yet wait in this SQLite file
// beside the default history: $XDG_STATE_HOME/fwmanager/history-spool.sqlite.
std::filesystem::path HistorySpoolPath();

// How many records wait in the spool (0 when it is not there; reading never creates it).
// Throws HistoryError.
size_t SpoolCount();

// What is left in the spool after a sync, and why the server did not take it.
struct SpoolState {
  size_t waiting = 0;
  std::string cause;  // empty when the server answered
};

// Sends what waits in the spool to the settings' PostgreSQL server (nothing for any other
// history): each record with INSERT ... ON CONFLICT DO NOTHING, then deleted from the spool, so
// a record sent twice is stored once. The jobs call it when they start; RecordFlash does too.
SpoolState SyncSpool(const Settings& settings);

// SyncSpool on a thread of its own, started when the settings name a PostgreSQL history and
// records wait in the spool (else an empty future): a job calls it as it starts, so what an
// outage left reaches the server while the boards are flashed, and a server that is slow or
// gone holds no board. The future's destructor waits for the sync to end.
std::future<SpoolState> SyncSpoolAtStart(const Settings& settings);

// "history spool: PATH (N records wait for the server)" and a line break for a PostgreSQL
// history; empty for any other.
std::string SpoolReport(const Settings& settings);

// The `history --summary` lines of the settings' history from `since` on. Throws HistoryError.
std::vector<HistorySummaryRow> SummarizeHistory(const Settings& settings, const std::string& since);

// Lower-case hex SHA-256 of an image (the image_sha256 column).
std::string ImageSha256(std::span<const uint8_t> image);

// The host name: the default of the setting Station.
std::string DefaultStation();

}  // namespace app
