// The PostgreSQL history: the connection URI taken apart by libpq, and the QPSQL store. The
// spool in front of it is history_spool.cpp.
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/history/history.h"
#include "app/history/history_sql.h"
#include "app/history/pg_watchdog.h"
#include "app/paths.h"
#include "app/pg_uri.h"
#include "app/settings.h"

namespace app {

namespace {

// A server that answers cancels a slow statement itself, a little before the client's deadline.
constexpr const char* STATEMENT_TIMEOUT = "-c statement_timeout=4000";
// After a server left a request unanswered, or a signal ended the wait, the stores of this
// process do not ask it again for a while: each record would otherwise hold its caller for the
// whole deadline, and a process told to stop would wait once more.
constexpr std::chrono::seconds QUIET_AFTER_SILENCE{30};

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

// libpq's connect_timeout bounds the login, the one wait the watchdog cannot cut (there is no
// socket to shut yet), so it is always set and never longer than the deadline: 0 (wait
// forever), a larger value or none all become PG_ANSWER_SECONDS.
std::string ConnectTimeout(const std::string& given) {
  const bool digits =
      !given.empty() && given.size() <= 3 && given.find_first_not_of("0123456789") == std::string::npos;
  const int seconds = digits ? std::stoi(given) : 0;
  return std::to_string(seconds > 0 && seconds < PG_ANSWER_SECONDS ? seconds : PG_ANSWER_SECONDS);
}

// Hands the URI's pieces to the connection: the plain ones as QSqlDatabase's fields, the rest
// (a socket folder, several hosts, sslmode, ...) as connect options.
void Configure(QSqlDatabase& db, const std::vector<std::pair<std::string, std::string>>& keywords) {
  std::vector<std::string> extra;
  std::string timeout, options;
  for (const auto& [key, value] : keywords) {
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
    else if (key == "connect_timeout")
      timeout = value;
    else
      extra.push_back(key + "=" + Quoted(value));
    // QPSQL reads ';' as the end of an option.
    if (value.find(';') != std::string::npos)
      throw HistoryError("a ';' in the value of " + key + " is not supported");
  }
  extra.push_back("connect_timeout=" + ConnectTimeout(timeout));
  if (options.find("statement_timeout") == std::string::npos)
    options += (options.empty() ? "" : " ") + std::string(STATEMENT_TIMEOUT);
  extra.push_back("options=" + Quoted(options));
  QStringList list;
  for (const std::string& e : extra) list << QString::fromStdString(e);
  db.setConnectOptions(list.join(';'));
}

// Why the watchdog cut a talk.
std::string CutText(PgWatchdog::Cut cut) {
  if (cut == PgWatchdog::Cut::Interrupted) return "interrupted by a signal while waiting for the server";
  return "the server did not answer within " + std::to_string(PG_ANSWER_SECONDS) + " s";
}

// The servers whose talk was cut (late, or ended by a signal), when and why.
struct Silence {
  std::chrono::steady_clock::time_point when;
  std::string why;
};
std::mutex g_silentMutex;
std::map<std::string, Silence> g_silent;

// Why the server is not asked now; empty when it may be.
std::string RecentSilence(const std::string& uri) {
  const std::lock_guard lock(g_silentMutex);
  const auto it = g_silent.find(uri);
  if (it == g_silent.end() || std::chrono::steady_clock::now() - it->second.when >= QUIET_AFTER_SILENCE)
    return {};
  return it->second.why;
}

// Why the server's last talk ended without an answer; empty: it answered.
void NoteSilence(const std::string& uri, const std::string& why) {
  const std::lock_guard lock(g_silentMutex);
  if (why.empty())
    g_silent.erase(uri);
  else
    g_silent[uri] = {std::chrono::steady_clock::now(), why};
}

}  // namespace

PgHistoryStore::PgHistoryStore(const std::string& uri) : SqlHistoryStore(QStringLiteral("QPSQL")), uri_(uri) {
  const std::string what = "the history " + ScrubPgUri(uri);
  QSqlDatabase db = Db();
  try {
    const std::vector<std::pair<std::string, std::string>> keywords = PgUriKeywords(uri);
    Configure(db, keywords);
    peer_ = PgPeerOf(keywords);
  } catch (const fwm::Error& e) {
    throw HistoryError(what + ": " + e.what());
  }
  if (PgTalksInterrupted()) throw HistoryError(what + ": " + CutText(PgWatchdog::Cut::Interrupted));
  if (const std::string why = RecentSilence(uri_); !why.empty()) throw HistoryError(what + ": " + why);
  if (db.driver() != nullptr)
    watchdog_ = std::make_unique<PgWatchdog>(db.driver(), std::chrono::seconds(PG_ANSWER_SECONDS));
  ShowTableAs(ScrubPgUri(uri));
  try {
    Open(what);
  } catch (const HistoryError& e) {
    // libpq's connect_timeout ended a login the server never answered: as silent as a late answer.
    if (std::string_view(e.what()).find("timeout expired") != std::string_view::npos)
      NoteSilence(uri_, CutText(PgWatchdog::Cut::Late));
    throw;
  }
}

PgHistoryStore::~PgHistoryStore() = default;

void PgHistoryStore::BeginTalk() {
  if (watchdog_) watchdog_->Arm();
}

void PgHistoryStore::EndTalk() {
  if (!watchdog_) return;
  watchdog_->Disarm();
  const PgWatchdog::Cut cut = watchdog_->WhyCut();
  NoteSilence(uri_, cut == PgWatchdog::Cut::None ? std::string() : CutText(cut));
}

std::string PgHistoryStore::Explain(const QSqlError& error) const {
  if (const PgWatchdog::Cut cut = watchdog_ ? watchdog_->WhyCut() : PgWatchdog::Cut::None;
      cut != PgWatchdog::Cut::None)
    return CutText(cut);
  const std::string said = DbErrorLine(error.driverText().toStdString(), error.databaseText().toStdString());
  const PgFailure failure = ReadPgFailure(said, error.nativeErrorCode().toStdString(), peer_);
  if (failure.kind != PgFailure::Kind::Refusal) return MaskPgSecrets(said, uri_);
  return MaskPgSecrets(said + " (waiting will not help): " + failure.remedy, uri_);
}

int PgHistoryStore::SchemaVersion() {
  if (!Value(QStringLiteral("SELECT to_regclass('fwmanager_schema') IS NOT NULL")).toBool()) return 0;
  return Value(QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM fwmanager_schema")).toInt();
}

void PgHistoryStore::SetSchemaVersion(int version) {
  Exec(QStringLiteral("CREATE TABLE IF NOT EXISTS fwmanager_schema (version INTEGER NOT NULL)"));
  Exec(QStringLiteral("DELETE FROM fwmanager_schema"));
  Exec(QStringLiteral("INSERT INTO fwmanager_schema (version) VALUES (%1)").arg(version));
}

}  // namespace app
