#pragma once
// The history stores on Qt SQL. The SQL is the same for every database (TEXT, INTEGER and
// DOUBLE PRECISION columns, INSERT ... ON CONFLICT (id) DO NOTHING): a store for another
// driver opens its connection, says how it keeps the schema version, and shares the rest.
#include <QString>
#include <filesystem>

#include "app/history.h"

class QSqlDatabase;

namespace app {

// The layout of table flashes this program writes; a newer one is refused rather than guessed.
inline constexpr int HISTORY_SCHEMA_VERSION = 1;

class SqlHistoryStore : public HistoryStore {
 public:
  ~SqlHistoryStore() override;
  SqlHistoryStore(const SqlHistoryStore&) = delete;
  SqlHistoryStore& operator=(const SqlHistoryStore&) = delete;

  void Record(const HistoryRecord& record) override;
  std::vector<HistoryRecord> Query(const HistoryQuery& query) override;
  std::vector<HistorySummaryRow> Summary(const std::string& since) override;
  // Oldest first (time_utc, then id, both ascending): the order a spool is sent in.
  std::vector<HistoryRecord> Oldest(size_t count);
  // Deletes the record with this id (nothing when there is none).
  void Remove(const std::string& id);
  // Record and Remove for many records, in one transaction each: all or none.
  void RecordAll(const std::vector<HistoryRecord>& records);
  void RemoveAll(const std::vector<HistoryRecord>& records);
  // How many records the table holds.
  size_t Count();

 protected:
  // A new connection of the driver ("QSQLITE", "QPSQL") under a name no other store uses.
  explicit SqlHistoryStore(const QString& driver);
  QSqlDatabase Db() const;
  // Opens the connection (set up by the derived store), then makes the table and its indexes
  // when they are missing and checks the schema version. `what` names the store in messages.
  void Open(const std::string& what);
  // Called once the connection is open, before anything is read or written.
  virtual void Prepare() {}
  // The stored schema version (0: none yet), and storing it; per database.
  virtual int SchemaVersion() = 0;
  virtual void SetSchemaVersion(int version) = 0;
  // Runs one statement; throws HistoryError with the database's message.
  void Exec(const QString& sql);
  const std::string& What() const { return what_; }

 private:
  void CreateTable();
  QString name_;
  std::string what_;
};

// A PostgreSQL server through QPSQL: the libpq connection URI is taken apart with libpq's own
// parser (host, port, database, user and password for QSqlDatabase, every other keyword as a
// connect option), with connect_timeout=2 unless the URI says otherwise and a statement timeout
// of 5 s, so a slow or dead server never holds a board for long. The schema version is the row
// of table fwmanager_schema.
class PgHistoryStore final : public SqlHistoryStore {
 public:
  explicit PgHistoryStore(const std::string& uri);

 protected:
  int SchemaVersion() override;
  void SetSchemaVersion(int version) override;
};

// The PostgreSQL history with its local spool (HistorySpoolPath): a record the server cannot
// take now goes to the spool (Record throws HistorySpooled), and what waits there is sent
// before the next record. Opening never fails for a server that does not answer; reading then
// does.
std::unique_ptr<HistoryStore> OpenPgHistory(const std::string& uri);

// An SQLite file (see OpenSqliteHistory).
class SqliteHistoryStore final : public SqlHistoryStore {
 public:
  SqliteHistoryStore(const std::filesystem::path& file, int busyTimeoutMs);

 protected:
  void Prepare() override;
  int SchemaVersion() override;
  void SetSchemaVersion(int version) override;
};

}  // namespace app
