#pragma once
// The flash history: one record per board once its flash job has ended, done or failed, in the
// store the setting History names (an SQLite file by default, none, or later a PostgreSQL
// server shared by the stations of a line). `fwmanager history` reads it back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace app {

// One row of table flashes; the members follow its columns.
struct HistoryRecord {
  std::string id;                // UUID text, the key; CompleteRecord makes one when empty
  std::string timeUtc;           // ISO 8601 UTC, "2024-07-03T08:05:00.120Z"; CompleteRecord: now when empty
  std::string station;           // CompleteRecord: StationName when empty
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
  std::string toolVersion;       // CompleteRecord: this program's version when empty

  bool operator==(const HistoryRecord&) const = default;
};

// A store that cannot be opened, read or written; the message says why.
class HistoryError : public fwm::Error {
 public:
  using fwm::Error::Error;
  // busy: another connection held the SQLite file past the busy wait, or SQLite gave up
  // without waiting (as it does while another connection sets up or checkpoints the file);
  // the same work may succeed a moment later.
  HistoryError(const std::string& what, bool busy) : fwm::Error(what), busy_(busy) {}
  // damaged: SQLite found the file is not a database, or a damaged one; waiting mends nothing.
  static HistoryError DamagedFile(const std::string& what) {
    HistoryError e(what);
    e.damaged_ = true;
    return e;
  }
  bool Busy() const { return busy_; }
  bool Damaged() const { return damaged_; }

 private:
  bool busy_ = false;
  bool damaged_ = false;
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

// Where a record went: into the history, or into the local spool in front of a server that
// did not take it yet (it is sent later under the same id, so the flash keeps its record).
struct Stored {
  size_t waiting = 0;  // the records of this history in the spool, this one among them; 0: stored
  std::string cause;   // why the server did not take them; empty when it was not asked yet
  bool Spooled() const { return waiting > 0; }
};

// Where records go and come from. Every function throws HistoryError.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  // Stores the record once: a record whose id is already there is not stored again.
  virtual void Record(const HistoryRecord& record) = 0;
  // Record, saying where the record went; throws only when it went nowhere.
  virtual Stored Store(const HistoryRecord& record) {
    Record(record);
    return {};
  }
  // Newest first (time_utc, then id, both descending).
  virtual std::vector<HistoryRecord> Query(const HistoryQuery& query) = 0;
  // The records from `since` on (a time_utc text; empty: all), by station then version.
  virtual std::vector<HistorySummaryRow> Summary(const std::string& since);
  // What the store has to say that is no warning, once each: the table it made (MadeTableText).
  virtual std::vector<std::string> TakeNews() { return {}; }
};

}  // namespace app
