/*
 * Examines a history's destination and puts what it finds, failed opens and refused logins
 * included, into a plain result struct. The SQLite probe goes from the path to the permissions to
 * one read-only query, and stops early when there is nothing to open. The PostgreSQL probe turns
 * the URI into libpq keywords, adds missing time limits, connects, and then asks questions that
 * each have a single value as answer.
 */
#include "app/history/history_check.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_file.h"
#include "app/pg_uri.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// SQLite writes its journal beside the file, so the folder must take new files as well.
bool MayWrite(const fs::path& file, bool exists) {
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // With an error code, is_directory returns false for a missing folder instead of throwing, so
  // the climb goes on: for /x/a/b/h.sqlite with only /x present it ends at /x.
  std::error_code ec;
  // A missing folder is made on the first record: its nearest existing parent counts.
  while (!fs::is_directory(dir, ec) && dir.has_parent_path() && dir != dir.parent_path())
    dir = dir.parent_path();
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return false;
  return !exists || ::access(file.c_str(), R_OK | W_OK) == 0;
}

}  // namespace

SqliteHistoryProbe ProbeSqliteHistory(const fs::path& file) {
  SqliteHistoryProbe out;
  if (const std::optional<std::string> refused = HistoryPathProblem(file)) {
    out.refused = *refused;
    return out;
  }
  std::error_code ec;
  out.exists = fs::exists(file, ec);
  out.writable = MayWrite(file, out.exists);
  if (!out.exists) return out;
  const QString name = "doctor-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  {
    // db and q must be gone before removeDatabase, or Qt warns that the connection is still in
    // use; the inner block sees to that.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(QString::fromStdString(file.string()));
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    QSqlQuery q(db);
    if (!db.open()) {
      out.problem =
          DbErrorLine(db.lastError().driverText().toStdString(), db.lastError().databaseText().toStdString());
    } else if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
      // SQLite reads the file header only when a statement needs it, so a file that is no database
      // can pass open() and fail here.
      out.problem =
          DbErrorLine(q.lastError().driverText().toStdString(), q.lastError().databaseText().toStdString());
    } else {
      out.schemaVersion = q.value(0).toInt();
    }
  }
  QSqlDatabase::removeDatabase(name);
  return out;
}

PgHistoryProbe ProbePgHistory(const std::string& uri) {
  PgHistoryProbe out;
  std::vector<std::pair<std::string, std::string>> keywords;
  try {
    keywords = PgUriKeywords(uri);
  } catch (const fwm::Error& e) {
    out.problem = e.what();
    return out;
  }
  bool timeout = false;
  // Options from the URI are kept and added to: "-c search_path=x" becomes "-c search_path=x -c
  // statement_timeout=5000", while a statement_timeout already given stays as it is.
  for (auto& [key, value] : keywords) {
    if (key == "connect_timeout") timeout = true;
    if (key == "options" && value.find("statement_timeout") == std::string::npos)
      value += " -c statement_timeout=5000";
  }
  if (!timeout) keywords.emplace_back("connect_timeout", "2");
  if (std::none_of(keywords.begin(), keywords.end(), [](const auto& k) { return k.first == "options"; }))
    keywords.emplace_back("options", "-c statement_timeout=5000");
  // The arrays borrow the text held in keywords, which must not change or go away before the
  // connect call returns.
  std::vector<const char*> names, values;
  for (const auto& [key, value] : keywords) {
    names.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  names.push_back(nullptr);
  values.push_back(nullptr);

  const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(names.data(), values.data(), 0),
                                                          &PQfinish);
  if (!conn) {
    out.problem = "out of memory";
    return out;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    out.problem = CleanPgMessage(PQerrorMessage(conn.get()));
    out.failure = ReadPgFailure(out.problem, {}, PgPeerOf(keywords));
    return out;
  }
  // An error, no row and a NULL all give an empty string, so a question compared with "t" counts
  // as no and a version becomes 0.
  const auto ask = [&](const char* sql) -> std::string {
    const std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1 || PQgetisnull(r.get(), 0, 0))
      return {};
    return PQgetvalue(r.get(), 0, 0);
  };
  out.table = ask("SELECT to_regclass('flashes') IS NOT NULL") == "t";
  // has_table_privilege raises an error for a table that does not exist, so it is asked only after
  // to_regclass, which gives NULL instead, has found it.
  if (out.table) {
    out.mayInsert = ask("SELECT has_table_privilege('flashes', 'INSERT')") == "t";
    out.maySelect = ask("SELECT has_table_privilege('flashes', 'SELECT')") == "t";
  }
  if (ask("SELECT to_regclass('fwmanager_schema') IS NOT NULL") == "t" &&
      ask("SELECT has_table_privilege('fwmanager_schema', 'SELECT')") == "t")
    out.schemaVersion = std::atoi(ask("SELECT COALESCE(MAX(version), 0) FROM fwmanager_schema").c_str());
  return out;
}

}  // namespace app
