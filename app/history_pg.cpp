// The PostgreSQL history: the connection URI taken apart by libpq, and the QPSQL store. The
// spool in front of it is history_spool.cpp.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <cstring>
#include <memory>

#include "app/history.h"
#include "app/history_sql.h"
#include "app/paths.h"
#include "app/pg_uri.h"
#include "app/settings.h"

namespace app {

namespace {

constexpr const char* DEFAULT_CONNECT_TIMEOUT = "2";
constexpr const char* STATEMENT_TIMEOUT = "-c statement_timeout=5000";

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

}  // namespace app
