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
