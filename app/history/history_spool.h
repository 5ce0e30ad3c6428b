#pragma once
// The local spool in front of a PostgreSQL history: every record goes first into this SQLite
// file ($XDG_STATE_HOME/fwmanager/history-spool.sqlite), durable at once, and leaves it only
// once the server has it. One spool serves every history of the user, so each record keeps
// its destination and is only ever sent to the history it was made for.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/history/history.h"

namespace app {

// "History spooled: <n> records wait for the server (<cause>)", "1 record waits" for one.
std::string SpooledText(size_t waiting, const std::string& cause);

struct Settings;
class PgHistoryStore;
class SpoolFile;

std::filesystem::path HistorySpoolPath();

// The destination a spooled record is kept for: the host, port and database libpq reads from
// the URI (never a password), so two spellings of one URI name one history. A URI libpq
// cannot read is its own destination, shown without its password.
std::string SpoolDestination(const std::string& uri);

// How many records wait in the spool, for every destination (0 when it is not there; reading
// never creates it). Throws HistoryError.
size_t SpoolCount();

// How many records wait in the spool: for the settings' PostgreSQL history (with those that
// an older spool kept without a destination, which it adopts), and for every other history
// apart. All 0 for any other history, or when the spool is not there; reading never creates
// it. Throws HistoryError.
struct SpoolTally {
  size_t ours = 0;
  size_t others = 0;
  std::vector<std::pair<std::string, size_t>> elsewhere;  // each other destination and its count
};
SpoolTally CountSpool(const Settings& settings);

// "1 record waits", "3 records wait".
std::string WaitText(size_t waiting);
// "3 records wait for other histories (postgresql host=... : 3); ... sends them", or empty.
std::string OthersText(const SpoolTally& tally);

// What is left in the spool for one history after a sync, and why the server did not take it.
struct SpoolState {
  size_t waiting = 0;
  std::string cause;  // empty when the server answered
};

// The server and the spool in front of it. Store puts the record into the spool, then sends
// what waits for this history, each record with INSERT ... ON CONFLICT DO NOTHING before it
// leaves the spool: a record is never lost, and one sent twice is stored once. Spool and Send
// are its two halves for callers that run them on two threads (each with a store of its own:
// a connection belongs to the thread that opened it). Opening never fails for a server that
// does not answer; reading then does.
class SpoolingStore final : public HistoryStore {
 public:
  explicit SpoolingStore(std::string uri);
  ~SpoolingStore() override;
  SpoolingStore(const SpoolingStore&) = delete;
  SpoolingStore& operator=(const SpoolingStore&) = delete;

  // Stored when the server took the record, else spooled; throws when neither the spool nor
  // the server took it.
  Stored Store(const HistoryRecord& record) override;
  void Record(const HistoryRecord& record) override { Store(record); }
  std::vector<HistoryRecord> Query(const HistoryQuery& query) override;
  std::vector<HistorySummaryRow> Summary(const std::string& since) override;

  // Into the spool only. Throws HistoryError.
  void Spool(const HistoryRecord& record);
  // How many records of this history wait in the spool now. Throws HistoryError.
  size_t Waiting();
  // What was said about the spool since the last call: a damaged spool set aside (SetAsideText).
  std::vector<std::string> TakeNotices();
  // The table the server's history was made with, once (MadeTableText).
  std::vector<std::string> TakeNews() override;
  // Sends what waits in the spool for this history (nothing for the others); what is left.
  // Throws HistoryError when the spool cannot be read.
  SpoolState Send();
  const std::string& Destination() const { return destination_; }

 private:
  bool Connect();
  void Lost(const std::string& why);
  PgHistoryStore& Server();
  SpoolFile& File();
  void SetAsideSpool(const HistoryError& damage);
  void Drain();

  std::string uri_;
  std::string destination_;
  std::unique_ptr<PgHistoryStore> server_;
  std::unique_ptr<SpoolFile> file_;
  std::string cause_;
  std::vector<std::string> notices_;
  std::vector<std::string> news_;
};

// Sends what waits in the spool for the settings' PostgreSQL history (nothing for any other
// history). `history --sync` calls it; `notices` receives what was said about the spool, and
// the table the server's history was made with.
// Throws HistoryError when the spool cannot be read.
SpoolState SyncSpool(const Settings& settings, std::vector<std::string>* notices = nullptr);

// The records of the settings' PostgreSQL history that still wait in the spool, as a query asks
// (newest first); none for any other history. The spool is read, never created or changed.
// Throws HistoryError.
std::vector<HistoryRecord> SpooledRecords(const Settings& settings, const HistoryQuery& query);

// A record as `history` and the window list it: from the history, or still in the spool.
struct ListedRecord {
  HistoryRecord record;
  bool spooled = false;
};

// The history's records and the spool's in one list, newest first (time_utc, then id); the
// newest `last` of them when given. A record in both (sent while it was read) shows once, as
// stored.
std::vector<ListedRecord> MergeSpooled(std::vector<HistoryRecord> stored, std::vector<HistoryRecord> spooled,
                                       std::optional<size_t> last = std::nullopt);

// A spool SQLite cannot read is set aside and made again (SpoolingStore does it on its own
// first use); what was said about it. Throws HistoryError for a spool that cannot be read for
// another reason.
std::vector<std::string> MendSpool(const Settings& settings);

// "history spool: PATH (N records wait for the server)" and a line break for a PostgreSQL
// history; empty for any other.
std::string SpoolReport(const Settings& settings);

}  // namespace app
