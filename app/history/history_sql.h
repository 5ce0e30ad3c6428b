#pragma once
// The history stores on Qt SQL. The SQL is the same for every database (TEXT, INTEGER and
// DOUBLE PRECISION columns, INSERT ... ON CONFLICT (id) DO NOTHING): a store for another
// driver opens its connection, says how it keeps the schema version, and shares the rest.
#include <QString>
#include <QVariantList>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/history/history.h"
#include "app/pg_uri.h"

class QSqlDatabase;
class QSqlError;
class QSqlQuery;
class QVariant;

namespace app {

// "made the table flashes in <where>": said once by the store that made it, where <where> is
// the SQLite file or the PostgreSQL URI without its secrets.
std::string MadeTableText(const std::string& where);

// A UTF-8 text for the SQL driver.
QString Q(const std::string& s);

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
  // The table this store made, once (MadeTableText); nothing from a store that shows no place.
  std::vector<std::string> TakeNews() override;

 protected:
  // A new connection of the driver ("QSQLITE", "QPSQL") under a name no other store uses.
  explicit SqlHistoryStore(const QString& driver);
  QSqlDatabase Db() const;
  // Opens the connection (set up by the derived store), then, unless `readOnly`, makes the
  // table and its indexes when they are missing; checks the schema version. `what` names the
  // store in messages. Read-only, a missing table reads as an empty history.
  void Open(const std::string& what, bool readOnly = false);
  // Called once the connection is open, before anything is read or written (not read-only).
  virtual void Prepare() {}
  // The stored schema version (0: none yet), and storing it; per database.
  virtual int SchemaVersion() = 0;
  virtual void SetSchemaVersion(int version) = 0;
  // Around each request to the database: a server store bounds the wait for its answer.
  virtual void BeginTalk() {}
  virtual void EndTalk() {}
  // The database's error as one line a person can act on.
  virtual std::string Explain(const QSqlError& error) const;
  // Throws HistoryError: the store, then Explain's text.
  [[noreturn]] void Fail(const QSqlError& error) const;
  // Runs one statement; throws HistoryError with the database's message.
  void Exec(const QString& sql);
  // The first value of a statement's first row.
  QVariant Value(const QString& sql);
  // Runs one statement with its values bound in order; the query is positioned before its
  // first row. Throws HistoryError with the database's message.
  QSqlQuery Run(const QString& sql, const QVariantList& values);
  // Runs `work` in one transaction of the connection: committed when it returns, rolled back
  // when it throws.
  void InTransaction(const std::function<void()>& work);
  // The record columns as a SELECT names them, and a record read back from such a row.
  static QString ColumnList();
  static HistoryRecord ReadRecord(const QSqlQuery& q);
  const std::string& What() const { return what_; }
  // Where the table is, as "made the table flashes in ..." names it; empty: the store does
  // not say so (the spool, which is ours and not the user's history).
  void ShowTableAs(std::string where) { tableShownAs_ = std::move(where); }

 private:
  class Talk;
  void CreateTable();
  QString name_;
  std::string what_;
  bool hasTable_ = true;
  std::string tableShownAs_;
  bool madeTable_ = false;  // and not said yet
};

// A PostgreSQL server through QPSQL: the libpq connection URI is taken apart with libpq's own
// parser (host, port, database, user and password for QSqlDatabase, every other keyword as a
// connect option). Each request to the server, the login included, must be answered within
// PG_ANSWER_SECONDS (pg_watchdog.h), whatever the URI says; a statement timeout a little
// shorter lets a server that answers cancel a slow statement itself first. The schema version
// is the row of table fwmanager_schema.
class PgWatchdog;
class PgHistoryStore final : public SqlHistoryStore {
 public:
  explicit PgHistoryStore(const std::string& uri);
  ~PgHistoryStore() override;

 protected:
  int SchemaVersion() override;
  void SetSchemaVersion(int version) override;
  void BeginTalk() override;
  void EndTalk() override;
  std::string Explain(const QSqlError& error) const override;

 private:
  std::string uri_;
  PgPeer peer_;  // the server and role the URI leads to: for the grant or file a refusal names
  std::unique_ptr<PgWatchdog> watchdog_;
};

// Opens (and creates when missing) the SQLite history at `file`: its folder with mode 0700 when
// missing, the file with mode 0600, write-ahead logging, a busy wait of busyTimeoutMs.
std::unique_ptr<HistoryStore> OpenSqliteHistory(const std::filesystem::path& file, int busyTimeoutMs = 5000);

// The PostgreSQL history with its local spool (HistorySpoolPath): a record the server cannot
// take now goes to the spool (Store says so in its Stored), and what waits there is sent
// before the next record. Opening never fails for a server that does not answer; reading then
// does.
std::unique_ptr<HistoryStore> OpenPgHistory(const std::string& uri);

// An SQLite file (see OpenSqliteHistory). Access::Read opens it read-only and never creates
// or changes it: for a history the user may only read. In a folder this user cannot write,
// where no writer of ours can exist, a file with no write-ahead log beside it is read as
// immutable, since SQLite could not make the log's index there.
class SqliteHistoryStore final : public SqlHistoryStore {
 public:
  enum class Access { Write, Read };
  SqliteHistoryStore(const std::filesystem::path& file, int busyTimeoutMs, Access access = Access::Write);

 protected:
  void Prepare() override;
  int SchemaVersion() override;
  void SetSchemaVersion(int version) override;
};

}  // namespace app
