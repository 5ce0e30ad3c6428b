// The PostgreSQL history: the connection URI taken apart by libpq, the QPSQL store, and the
// local spool of the records the server could not take yet.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <cstring>
#include <future>
#include <memory>

#include "app/history.h"
#include "app/history_sql.h"
#include "app/paths.h"
#include "app/pg_uri.h"
#include "app/settings.h"

namespace app {

namespace {

constexpr const char* SPOOL_FILE_NAME = "history-spool.sqlite";
constexpr const char* DEFAULT_CONNECT_TIMEOUT = "2";
constexpr const char* STATEMENT_TIMEOUT = "-c statement_timeout=5000";
// How many spooled records one round of a sync reads at once.
constexpr size_t SPOOL_BATCH = 200;

// A value in a libpq keyword=value string: single quotes, \ and ' escaped.
std::string Quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

bool IsPort(const std::string& text) {
  return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Hands the URI's pieces to the connection: the plain ones as QSqlDatabase's fields, the rest
// (a socket folder, several hosts, sslmode, ...) as connect options.
void Configure(QSqlDatabase& db, const std::string& uri) {
  std::vector<std::string> extra;
  bool timeout = false;
  std::string options;
  for (const auto& [key, value] : PgUriKeywords(uri)) {
    const QString v = QString::fromStdString(value);
    if (key == "host" && !value.starts_with('/') && value.find(',') == std::string::npos)
      db.setHostName(v);
    else if (key == "port" && IsPort(value))
      db.setPort(std::stoi(value));
    else if (key == "dbname")
      db.setDatabaseName(v);
    else if (key == "user")
      db.setUserName(v);
    else if (key == "password")
      db.setPassword(v);
    else if (key == "options")
      options = value;
    else
      extra.push_back(key + "=" + Quoted(value));
    if (key == "connect_timeout") timeout = true;
    // QPSQL reads ';' as the end of an option.
    if (value.find(';') != std::string::npos)
      throw HistoryError("a ';' in the value of " + key + " is not supported");
  }
  if (!timeout) extra.push_back(std::string("connect_timeout=") + DEFAULT_CONNECT_TIMEOUT);
  if (options.find("statement_timeout") == std::string::npos)
    options += (options.empty() ? "" : " ") + std::string(STATEMENT_TIMEOUT);
  extra.push_back("options=" + Quoted(options));
  QStringList list;
  for (const std::string& e : extra) list << QString::fromStdString(e);
  db.setConnectOptions(list.join(';'));
}

std::string Problem(const QSqlQuery& q) {
  return fwm::OneLine(q.lastError().text().toStdString());
}

std::unique_ptr<SqliteHistoryStore> OpenSpool() {
  return std::make_unique<SqliteHistoryStore>(HistorySpoolPath(), 5000);
}

bool SpoolExists() {
  std::error_code ec;
  return std::filesystem::exists(HistorySpoolPath(), ec);
}

// The server and the spool in front of it.
class SpoolingStore final : public HistoryStore {
 public:
  explicit SpoolingStore(std::string uri) : uri_(std::move(uri)) { Connect(); }

  void Record(const HistoryRecord& record) override {
    if (Connect()) {
      try {
        Drain();
        server_->Record(record);
        return;
      } catch (const HistoryError& e) {
        Lost(e.what());
      }
    }
    size_t waiting = 0;
    try {
      std::unique_ptr<SqliteHistoryStore> spool = OpenSpool();
      spool->Record(record);
      waiting = spool->Count();
    } catch (const HistoryError& e) {
      throw HistoryError(cause_ + "; and " + e.what());
    }
    throw HistorySpooled(waiting, cause_);
  }

  std::vector<HistoryRecord> Query(const HistoryQuery& query) override { return Server().Query(query); }
  std::vector<HistorySummaryRow> Summary(const std::string& since) override {
    return Server().Summary(since);
  }

  // Sends what waits in the spool; what is left and why.
  SpoolState Sync() {
    if (Connect()) {
      try {
        Drain();
      } catch (const HistoryError& e) {
        Lost(e.what());
      }
    }
    return {SpoolExists() ? OpenSpool()->Count() : 0, server_ ? std::string() : cause_};
  }

 private:
  bool Connect() {
    if (server_) return true;
    try {
      server_ = std::make_unique<PgHistoryStore>(uri_);
      cause_.clear();
    } catch (const HistoryError& e) {
      cause_ = CleanPgMessage(e.what());
    }
    return server_ != nullptr;
  }

  void Lost(const std::string& why) {
    cause_ = CleanPgMessage(why);
    server_.reset();
  }

  SqlHistoryStore& Server() {
    if (!Connect()) throw HistoryError(cause_);
    try {
      Drain();
    } catch (const HistoryError&) {
      // Reading goes on; the records wait for the next sync.
    }
    return *server_;
  }

  // Each batch is stored before it leaves the spool, one transaction on either side: a kill in
  // between leaves it there, and sending it again stores nothing twice (ON CONFLICT (id) DO
  // NOTHING).
  void Drain() {
    if (!SpoolExists()) return;
    std::unique_ptr<SqliteHistoryStore> spool = OpenSpool();
    for (;;) {
      const std::vector<HistoryRecord> batch = spool->Oldest(SPOOL_BATCH);
      server_->RecordAll(batch);
      spool->RemoveAll(batch);
      if (batch.size() < SPOOL_BATCH) return;
    }
  }

  std::string uri_;
  std::unique_ptr<PgHistoryStore> server_;
  std::string cause_;
};

}  // namespace

PgHistoryStore::PgHistoryStore(const std::string& uri) : SqlHistoryStore(QStringLiteral("QPSQL")) {
  const std::string what = "the history " + ScrubPgUri(uri);
  QSqlDatabase db = Db();
  try {
    Configure(db, uri);
  } catch (const HistoryError& e) {
    throw HistoryError(what + ": " + e.what());
  }
  Open(what);
}

int PgHistoryStore::SchemaVersion() {
  QSqlQuery q(Db());
  if (!q.exec(QStringLiteral("SELECT to_regclass('fwmanager_schema') IS NOT NULL")) || !q.next())
    throw HistoryError(What() + ": " + Problem(q));
  if (!q.value(0).toBool()) return 0;
  if (!q.exec(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM fwmanager_schema")) || !q.next())
    throw HistoryError(What() + ": " + Problem(q));
  return q.value(0).toInt();
}

void PgHistoryStore::SetSchemaVersion(int version) {
  Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS fwmanager_schema (version INTEGER NOT NULL)"));
  Exec(QStringLiteral("DELETE FROM fwmanager_schema"));
  Exec(QStringLiteral("INSERT INTO fwmanager_schema (version) VALUES (%1)").arg(version));
}

std::unique_ptr<HistoryStore> OpenPgHistory(const std::string& uri) {
  return std::make_unique<SpoolingStore>(uri);
}

std::filesystem::path HistorySpoolPath() {
  return UserStateHome() / APP_FOLDER / SPOOL_FILE_NAME;
}

size_t SpoolCount() {
  return SpoolExists() ? OpenSpool()->Count() : 0;
}

SpoolState SyncSpool(const Settings& settings) {
  if (settings.historyUrl.empty()) return {};
  try {
    return SpoolingStore(settings.historyUrl).Sync();
  } catch (const HistoryError& e) {
    return {0, CleanPgMessage(e.what())};
  }
}

std::future<SpoolState> SyncSpoolAtStart(const Settings& settings) {
  if (settings.historyUrl.empty()) return {};
  try {
    if (SpoolCount() == 0) return {};
  } catch (const HistoryError&) {
    return {};  // the next record says what is wrong with the spool
  }
  return std::async(std::launch::async, [url = settings.historyUrl] {
    Settings only;
    only.historyUrl = url;
    return SyncSpool(only);
  });
}

std::string SpoolReport(const Settings& settings) {
  if (settings.historyUrl.empty()) return {};
  std::string count;
  try {
    count = std::to_string(SpoolCount()) + " records wait for the server";
  } catch (const HistoryError& e) {
    count = CleanPgMessage(e.what());
  }
  return "history spool: " + HistorySpoolPath().string() + " (" + count + ")\n";
}

}  // namespace app
