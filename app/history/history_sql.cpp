#include "app/history/history_sql.h"

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/history/history_file.h"
#include "app/history/history_text.h"
#include "app/paths.h"
#include "app/pg_uri.h"

namespace app {

std::string MadeTableText(const std::string& where) {
  return "made the table flashes in " + where;
}

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

namespace {

std::string S(const QVariant& v) {
  return v.toString().toStdString();
}

// Column types both SQLite and PostgreSQL take as they are.
constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS flashes ("
    "id TEXT PRIMARY KEY, time_utc TEXT NOT NULL, station TEXT NOT NULL, port TEXT NOT NULL, "
    "uid TEXT NOT NULL, job TEXT NOT NULL, version TEXT NOT NULL, image_sha256 TEXT NOT NULL, "
    "bytes INTEGER NOT NULL, pace TEXT NOT NULL, verified INTEGER, result TEXT NOT NULL, "
    "cause TEXT NOT NULL, reason TEXT NOT NULL, seconds DOUBLE PRECISION NOT NULL, "
    "tool_version TEXT NOT NULL)";

void Bind(QSqlQuery& q, const HistoryRecord& r) {
  for (const std::string* text :
       {&r.id, &r.timeUtc, &r.station, &r.port, &r.uid, &r.job, &r.version, &r.imageSha256})
    q.addBindValue(Q(*text));
  q.addBindValue(QVariant(qlonglong(r.bytes)));
  q.addBindValue(Q(r.pace));
  q.addBindValue(r.verified ? QVariant(*r.verified ? 1 : 0) : QVariant(QMetaType::fromType<int>()));
  for (const std::string* text : {&r.result, &r.cause, &r.reason}) q.addBindValue(Q(*text));
  q.addBindValue(r.seconds);
  q.addBindValue(Q(r.toolVersion));
}

}  // namespace

// One request to the database, bounded as the store bounds it.
class SqlHistoryStore::Talk {
 public:
  explicit Talk(SqlHistoryStore& store) : store_(store) { store_.BeginTalk(); }
  ~Talk() { store_.EndTalk(); }
  Talk(const Talk&) = delete;
  Talk& operator=(const Talk&) = delete;

 private:
  SqlHistoryStore& store_;
};

SqlHistoryStore::SqlHistoryStore(const QString& driver) {
  static std::atomic<unsigned> count{0};
  name_ = QStringLiteral("fwm-history-%1").arg(++count);
  QSqlDatabase::addDatabase(driver, name_);
}

SqlHistoryStore::~SqlHistoryStore() {
  {
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    db.close();
  }
  // Only once no handle of the connection is left.
  QSqlDatabase::removeDatabase(name_);
}

QSqlDatabase SqlHistoryStore::Db() const {
  return QSqlDatabase::database(name_, false);
}

std::string SqlHistoryStore::Explain(const QSqlError& error) const {
  // Not error.text(): Qt glues the two texts with a space ("disk I/O error Error opening database").
  return DbErrorLine(error.driverText().toStdString(), error.databaseText().toStdString());
}

void SqlHistoryStore::Fail(const QSqlError& error) const {
  // SQLite's result code as the driver reports it; its low byte is the primary code, which is
  // SQLITE_BUSY (5) or SQLITE_LOCKED (6) when another connection is in the way.
  // SQLITE_CORRUPT (11) and SQLITE_NOTADB (26) say the file itself is not what it should be.
  const int primary = error.nativeErrorCode().toInt() & 0xFF;
  const bool sqlite = Db().driverName() == QLatin1String("QSQLITE");
  if (sqlite && (primary == 11 || primary == 26))
    throw HistoryError::DamagedFile(what_ + ": " + Explain(error));
  throw HistoryError(what_ + ": " + Explain(error), sqlite && (primary == 5 || primary == 6));
}

void SqlHistoryStore::Exec(const QString& sql) {
  const Talk talk(*this);
  QSqlQuery q(Db());
  if (!q.exec(sql)) Fail(q.lastError());
}

QVariant SqlHistoryStore::Value(const QString& sql) {
  const Talk talk(*this);
  QSqlQuery q(Db());
  if (!q.exec(sql)) Fail(q.lastError());
  if (!q.next()) Fail(q.lastError().isValid() ? q.lastError() : QSqlError(QStringLiteral("no row"), sql));
  return q.value(0);
}

QSqlQuery SqlHistoryStore::Run(const QString& sql, const QVariantList& values) {
  const Talk talk(*this);
  QSqlQuery q(Db());
  q.setForwardOnly(true);
  if (!q.prepare(sql)) Fail(q.lastError());
  for (const QVariant& v : values) q.addBindValue(v);
  if (!q.exec()) Fail(q.lastError());
  return q;
}

QString SqlHistoryStore::ColumnList() {
  QStringList names;
  for (const std::string& c : HistoryColumns()) names << Q(c);
  return names.join(", ");
}

HistoryRecord SqlHistoryStore::ReadRecord(const QSqlQuery& q) {
  HistoryRecord r;
  int i = 0;
  for (std::string* text :
       {&r.id, &r.timeUtc, &r.station, &r.port, &r.uid, &r.job, &r.version, &r.imageSha256})
    *text = S(q.value(i++));
  r.bytes = q.value(i++).toLongLong();
  r.pace = S(q.value(i++));
  const QVariant verified = q.value(i++);
  if (!verified.isNull()) r.verified = verified.toInt() != 0;
  for (std::string* text : {&r.result, &r.cause, &r.reason}) *text = S(q.value(i++));
  r.seconds = q.value(i++).toDouble();
  r.toolVersion = S(q.value(i++));
  return r;
}

void SqlHistoryStore::Open(const std::string& what, bool readOnly) {
  what_ = what;
  QSqlDatabase db = Db();
  if (!db.isValid())
    throw HistoryError(what_ + ": the database driver " + S(db.driverName()) + " is missing");
  {
    const Talk talk(*this);
    if (!db.open()) Fail(db.lastError());
  }
  if (!readOnly) Prepare();
  bool hasTable = false;
  {
    const Talk talk(*this);
    hasTable = db.tables().contains(QStringLiteral("flashes"));
    if (db.lastError().isValid()) Fail(db.lastError());
  }
  if (readOnly) {
    hasTable_ = hasTable;
  } else if (!hasTable) {
    // A role that may only INSERT and SELECT cannot create: the table is made only when missing.
    CreateTable();
    madeTable_ = !tableShownAs_.empty();
  }
  const int version = SchemaVersion();
  if (version > HISTORY_SCHEMA_VERSION)
    throw HistoryError(what_ + ": written by a newer fwmanager (history layout " + std::to_string(version) +
                       ", this one knows " + std::to_string(HISTORY_SCHEMA_VERSION) + ")");
  if (version < HISTORY_SCHEMA_VERSION && !readOnly) SetSchemaVersion(HISTORY_SCHEMA_VERSION);
}

void SqlHistoryStore::CreateTable() {
  Exec(QString::fromLatin1(CREATE_TABLE));
  Exec(QStringLiteral("CREATE INDEX IF NOT EXISTS flashes_uid ON flashes (uid)"));
  Exec(QStringLiteral("CREATE INDEX IF NOT EXISTS flashes_time ON flashes (time_utc)"));
  Exec(QStringLiteral("CREATE INDEX IF NOT EXISTS flashes_station ON flashes (station)"));
}

std::vector<HistoryRecord> SqlHistoryStore::Oldest(size_t count) {
  const Talk talk(*this);
  QSqlQuery q(Db());
  q.setForwardOnly(true);
  if (!q.prepare("SELECT " + ColumnList() + " FROM flashes ORDER BY time_utc, id LIMIT ?"))
    Fail(q.lastError());
  q.addBindValue(qlonglong(count));
  if (!q.exec()) Fail(q.lastError());
  std::vector<HistoryRecord> out;
  while (q.next()) out.push_back(ReadRecord(q));
  return out;
}

void SqlHistoryStore::Remove(const std::string& id) {
  const Talk talk(*this);
  QSqlQuery q(Db());
  if (!q.prepare(QStringLiteral("DELETE FROM flashes WHERE id = ?"))) Fail(q.lastError());
  q.addBindValue(Q(id));
  if (!q.exec()) Fail(q.lastError());
}

void SqlHistoryStore::InTransaction(const std::function<void()>& work) {
  QSqlDatabase db = Db();
  {
    const Talk talk(*this);
    if (!db.transaction()) Fail(db.lastError());
  }
  try {
    work();
  } catch (...) {
    const Talk talk(*this);
    db.rollback();
    throw;
  }
  const Talk talk(*this);
  if (!db.commit()) {
    const QSqlError why = db.lastError();
    db.rollback();
    Fail(why);
  }
}

void SqlHistoryStore::RecordAll(const std::vector<HistoryRecord>& records) {
  InTransaction([&] {
    for (const HistoryRecord& r : records) Record(r);
  });
}

void SqlHistoryStore::RemoveAll(const std::vector<HistoryRecord>& records) {
  InTransaction([&] {
    for (const HistoryRecord& r : records) Remove(r.id);
  });
}

std::vector<std::string> SqlHistoryStore::TakeNews() {
  if (!madeTable_) return {};
  madeTable_ = false;
  return {MadeTableText(tableShownAs_)};
}

size_t SqlHistoryStore::Count() {
  if (!hasTable_) return 0;
  return size_t(Value(QStringLiteral("SELECT COUNT(*) FROM flashes")).toLongLong());
}

std::vector<HistorySummaryRow> SqlHistoryStore::Summary(const std::string& since) {
  if (!hasTable_) return {};
  const Talk talk(*this);
  QSqlQuery q(Db());
  q.setForwardOnly(true);
  if (!q.prepare(
          QStringLiteral("SELECT station, version, SUM(CASE WHEN result = 'done' THEN 1 ELSE 0 END), "
                         "SUM(CASE WHEN result = 'done' THEN 0 ELSE 1 END), MAX(time_utc) FROM flashes "
                         "WHERE time_utc >= ? GROUP BY station, version ORDER BY station, version")))
    Fail(q.lastError());
  q.addBindValue(Q(since));
  if (!q.exec()) Fail(q.lastError());
  std::vector<HistorySummaryRow> out;
  while (q.next())
    out.push_back(
        {S(q.value(0)), S(q.value(1)), q.value(2).toLongLong(), q.value(3).toLongLong(), S(q.value(4))});
  return out;
}

void SqlHistoryStore::Record(const HistoryRecord& record) {
  const Talk talk(*this);
  QSqlQuery q(Db());
  const QString marks = QStringList(qsizetype(HistoryColumns().size()), QStringLiteral("?")).join(", ");
  if (!q.prepare("INSERT INTO flashes (" + ColumnList() + ") VALUES (" + marks +
                 ") ON CONFLICT (id) DO NOTHING"))
    Fail(q.lastError());
  Bind(q, record);
  if (!q.exec()) Fail(q.lastError());
}

std::vector<HistoryRecord> SqlHistoryStore::Query(const HistoryQuery& query) {
  if (!hasTable_) return {};
  QString sql = "SELECT " + ColumnList() + " FROM flashes";
  if (!query.uid.empty()) sql += QStringLiteral(" WHERE uid = ?");
  sql += QStringLiteral(" ORDER BY time_utc DESC, id DESC");
  if (query.last) sql += QStringLiteral(" LIMIT ?");
  const Talk talk(*this);
  QSqlQuery q(Db());
  q.setForwardOnly(true);
  if (!q.prepare(sql)) Fail(q.lastError());
  // Identifiers are stored in upper case, so the index on uid still serves a lower-case query.
  if (!query.uid.empty()) q.addBindValue(Q(query.uid).toUpper());
  if (query.last) q.addBindValue(qlonglong(*query.last));
  if (!q.exec()) Fail(q.lastError());
  std::vector<HistoryRecord> out;
  while (q.next()) out.push_back(ReadRecord(q));
  return out;
}

namespace {

// The file as an SQLite URI (file:/path?immutable=1): '%', '?' and '#' would end the path.
QString ImmutableUri(const std::filesystem::path& file) {
  const QByteArray path = QByteArray::fromStdString(std::filesystem::absolute(file).string());
  return QStringLiteral("file:") + QString::fromLatin1(path.toPercentEncoding("/")) +
         QStringLiteral("?immutable=1");
}

bool Exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

SqliteHistoryStore::SqliteHistoryStore(const std::filesystem::path& file, int busyTimeoutMs, Access access)
    : SqlHistoryStore(QStringLiteral("QSQLITE")) {
  const std::string what = "the history " + file.string();
  CheckHistoryPath(file, what);
  QSqlDatabase db = Db();
  QStringList options = {QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs)};
  db.setDatabaseName(Q(file.string()));
  if (access == Access::Read) {
    options << QStringLiteral("QSQLITE_OPEN_READONLY");
    // A reader of a write-ahead-logged file needs its -shm index, which it makes when missing;
    // in a folder it may not write it cannot, and a plain read-only open fails. No -wal there
    // means no writer has the file open, and none of ours can start: read it as it lies.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const std::string wal = file.string() + "-wal";
    if (::access(folder.c_str(), W_OK) != 0 && !Exists(wal)) {
      options << QStringLiteral("QSQLITE_OPEN_URI");
      db.setDatabaseName(ImmutableUri(file));
    }
  } else {
    CreatePrivateFile(file, what);
  }
  db.setConnectOptions(options.join(';'));
  ShowTableAs(file.string());
  Open(what, access == Access::Read);
}

void SqliteHistoryStore::Prepare() {
  // Readers and one writer at a time without waiting for each other.
  Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
  // With the write-ahead log, NORMAL syncs at checkpoints only, not at each commit: a crash of
  // the program loses nothing, only a power loss may lose the last records. A record written
  // on a connection of its own still pays for the checkpoint SQLite runs when the last
  // connection closes.
  Exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

int SqliteHistoryStore::SchemaVersion() {
  return Value(QStringLiteral("PRAGMA user_version")).toInt();
}

void SqliteHistoryStore::SetSchemaVersion(int version) {
  Exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

std::unique_ptr<HistoryStore> OpenSqliteHistory(const std::filesystem::path& file, int busyTimeoutMs) {
  return std::make_unique<SqliteHistoryStore>(file, busyTimeoutMs);
}

}  // namespace app
