/*
 * Keeps flash records in one SQL table, flashes, through a named Qt connection that each method
 * looks up again by name. A derived constructor sets up that connection and then calls Open, which
 * prepares it, makes a missing table and compares the schema version before any record is read or
 * written. Rows go in through Bind and come out through Read, both by position in the column list.
 * Database failures surface as HistoryError, prefixed with the store's name that Open saved in
 * what_.
 */
#include "app/history_sql.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/paths.h"

namespace app {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

std::string S(const QVariant& v) {
  return v.toString().toStdString();
}

// The fallback keeps a message from ending at its colon when the driver gives no text.
std::string Problem(const QSqlError& e) {
  const QString text = e.text().trimmed();
  return text.isEmpty() ? "unknown database error" : text.toStdString();
}

// This order is what ties the SQL to the code: Bind and Read go by position, so a new column has
// to be added to HistoryColumns, the table, Bind and Read at the same place.
QString ColumnList() {
  QStringList names;
  for (const std::string& c : HistoryColumns()) names << Q(c);
  return names.join(", ");
}

// Column types both SQLite and PostgreSQL take as they are.
constexpr const char* kCreateTable =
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
  // An unset verified is bound as a typed NULL, which keeps "not asked" apart from 0, "asked and
  // not verified".
  q.addBindValue(r.verified ? QVariant(*r.verified ? 1 : 0) : QVariant(QMetaType::fromType<int>()));
  for (const std::string* text : {&r.result, &r.cause, &r.reason}) q.addBindValue(Q(*text));
  q.addBindValue(r.seconds);
  q.addBindValue(Q(r.toolVersion));
}

// Expects a row selected with ColumnList() and nothing before it; i steps through the columns in
// that order, so the statements below must not be reordered.
HistoryRecord Read(const QSqlQuery& q) {
  HistoryRecord r;
  int i = 0;
  for (std::string* text :
       {&r.id, &r.timeUtc, &r.station, &r.port, &r.uid, &r.job, &r.version, &r.imageSha256})
    *text = S(q.value(i++));
  r.bytes = q.value(i++).toLongLong();
  r.pace = S(q.value(i++));
  const QVariant verified = q.value(i++);
  // Tested for NULL first, because toInt() would turn NULL into 0 and report a verification that
  // was never asked for as failed.
  if (!verified.isNull()) r.verified = verified.toInt() != 0;
  for (std::string* text : {&r.result, &r.cause, &r.reason}) *text = S(q.value(i++));
  r.seconds = q.value(i++).toDouble();
  r.toolVersion = S(q.value(i++));
  return r;
}

}  // namespace

// Qt keeps connections in a process-wide table by name, and adding a name again replaces the old
// connection. The counter gives each store its own: fwm-history-1, then fwm-history-2. Nothing is
// opened yet.
SqlHistoryStore::SqlHistoryStore(const QString& driver) {
  static std::atomic<unsigned> count{0};
  name_ = QStringLiteral("fwm-history-%1").arg(++count);
  QSqlDatabase::addDatabase(driver, name_);
}

SqlHistoryStore::~SqlHistoryStore() {
  {
    // The inner block ends this handle's life before removeDatabase runs.
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    db.close();
  }
  // Only once no handle of the connection is left.
  QSqlDatabase::removeDatabase(name_);
}

// false means the lookup does not open the connection: derived constructors call this to set
// options while it is still closed.
QSqlDatabase SqlHistoryStore::Db() const {
  return QSqlDatabase::database(name_, false);
}

void SqlHistoryStore::Exec(const QString& sql) {
  QSqlQuery q(Db());
  if (!q.exec(sql)) throw HistoryError(what_ + ": " + Problem(q.lastError()));
}

// Call it from the derived constructor's body, not from the base's: Prepare, SchemaVersion and
// SetSchemaVersion are virtual and reach the derived versions only by then. what_ is set first
// since Exec puts it in its errors.
void SqlHistoryStore::Open(const std::string& what) {
  what_ = what;
  QSqlDatabase db = Db();
  if (!db.isValid())
    throw HistoryError(what_ + ": the database driver " + S(db.driverName()) + " is missing");
  if (!db.open()) throw HistoryError(what_ + ": " + Problem(db.lastError()));
  Prepare();
  // A role that may only INSERT and SELECT cannot create: the table is made only when missing.
  if (!db.tables().contains(QStringLiteral("flashes"))) CreateTable();
  // With HISTORY_SCHEMA_VERSION at 1, a stored 0 is stamped as 1, a stored 1 writes nothing, and a
  // stored 2 is refused.
  const int version = SchemaVersion();
  if (version > HISTORY_SCHEMA_VERSION)
    throw HistoryError(what_ + ": written by a newer fwmanager (history layout " + std::to_string(version) +
                       ", this one knows " + std::to_string(HISTORY_SCHEMA_VERSION) + ")");
  if (version < HISTORY_SCHEMA_VERSION) SetSchemaVersion(HISTORY_SCHEMA_VERSION);
}

void SqlHistoryStore::CreateTable() {
  Exec(QString::fromLatin1(kCreateTable));
  Exec(QStringLiteral("CREATE INDEX IF NOT EXISTS flashes_uid ON flashes (uid)"));
  Exec(QStringLiteral("CREATE INDEX IF NOT EXISTS flashes_time ON flashes (time_utc)"));
  Exec(QStringLiteral("CREATE INDEX IF NOT EXISTS flashes_station ON flashes (station)"));
}

// The id breaks ties between records of the same time, so repeated calls give the same order.
std::vector<HistoryRecord> SqlHistoryStore::Oldest(size_t count) {
  QSqlQuery q(Db());
  // Rows are read once from first to last, so the driver need not keep them for going back; this
  // has to be set before the query runs.
  q.setForwardOnly(true);
  if (!q.prepare("SELECT " + ColumnList() + " FROM flashes ORDER BY time_utc, id LIMIT ?"))
    throw HistoryError(what_ + ": " + Problem(q.lastError()));
  q.addBindValue(qlonglong(count));
  if (!q.exec()) throw HistoryError(what_ + ": " + Problem(q.lastError()));
  std::vector<HistoryRecord> out;
  while (q.next()) out.push_back(Read(q));
  return out;
}

void SqlHistoryStore::Remove(const std::string& id) {
  QSqlQuery q(Db());
  if (!q.prepare(QStringLiteral("DELETE FROM flashes WHERE id = ?")))
    throw HistoryError(what_ + ": " + Problem(q.lastError()));
  q.addBindValue(Q(id));
  if (!q.exec()) throw HistoryError(what_ + ": " + Problem(q.lastError()));
}

namespace {

// Runs `work` in one transaction of the connection: committed when it returns, rolled back when
// it throws.
template <typename Work>
void InTransaction(QSqlDatabase db, const std::string& what, Work work) {
  // db is a handle to the shared connection, so statements that work runs through Db() fall inside
  // this transaction.
  if (!db.transaction()) throw HistoryError(what + ": " + Problem(db.lastError()));
  try {
    work();
  } catch (...) {
    db.rollback();
    throw;
  }
  if (!db.commit()) {
    // Copied before the rollback, which may replace the connection's last error.
    const std::string why = Problem(db.lastError());
    db.rollback();
    throw HistoryError(what + ": " + why);
  }
}

}  // namespace

// An id already in the table is skipped by Record rather than failing the batch, so sending the
// same batch twice is harmless.
void SqlHistoryStore::RecordAll(const std::vector<HistoryRecord>& records) {
  InTransaction(Db(), what_, [&] {
    for (const HistoryRecord& r : records) Record(r);
  });
}

void SqlHistoryStore::RemoveAll(const std::vector<HistoryRecord>& records) {
  InTransaction(Db(), what_, [&] {
    for (const HistoryRecord& r : records) Remove(r.id);
  });
}

size_t SqlHistoryStore::Count() {
  QSqlQuery q(Db());
  if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM flashes")) || !q.next())
    throw HistoryError(what_ + ": " + Problem(q.lastError()));
  return size_t(q.value(0).toLongLong());
}

// Groups by station and version, counting every result other than 'done' as failed: done, failed,
// done gives 2 and 1. The bound is inclusive and compared as text, so since must be written the
// way time_utc is stored.
std::vector<HistorySummaryRow> SqlHistoryStore::Summary(const std::string& since) {
  QSqlQuery q(Db());
  q.setForwardOnly(true);
  if (!q.prepare(
          QStringLiteral("SELECT station, version, SUM(CASE WHEN result = 'done' THEN 1 ELSE 0 END), "
                         "SUM(CASE WHEN result = 'done' THEN 0 ELSE 1 END), MAX(time_utc) FROM flashes "
                         "WHERE time_utc >= ? GROUP BY station, version ORDER BY station, version")))
    throw HistoryError(what_ + ": " + Problem(q.lastError()));
  q.addBindValue(Q(since));
  if (!q.exec()) throw HistoryError(what_ + ": " + Problem(q.lastError()));
  std::vector<HistorySummaryRow> out;
  while (q.next())
    out.push_back(
        {S(q.value(0)), S(q.value(1)), q.value(2).toLongLong(), q.value(3).toLongLong(), S(q.value(4))});
  return out;
}

// For an id that is already stored, the first row stays as it is and no error is raised.
void SqlHistoryStore::Record(const HistoryRecord& record) {
  QSqlQuery q(Db());
  // One mark per column, so three columns would give "?, ?, ?".
  const QString marks = QStringList(qsizetype(HistoryColumns().size()), QStringLiteral("?")).join(", ");
  if (!q.prepare("INSERT INTO flashes (" + ColumnList() + ") VALUES (" + marks +
                 ") ON CONFLICT (id) DO NOTHING"))
    throw HistoryError(what_ + ": " + Problem(q.lastError()));
  Bind(q, record);
  if (!q.exec()) throw HistoryError(what_ + ": " + Problem(q.lastError()));
}

// Newest first. The marks depend on which filters are set, so values must be bound in the order
// the SQL was built: uid, then the limit.
std::vector<HistoryRecord> SqlHistoryStore::Query(const HistoryQuery& query) {
  QString sql = "SELECT " + ColumnList() + " FROM flashes";
  if (!query.uid.empty()) sql += QStringLiteral(" WHERE uid = ?");
  sql += QStringLiteral(" ORDER BY time_utc DESC, id DESC");
  if (query.last) sql += QStringLiteral(" LIMIT ?");
  QSqlQuery q(Db());
  q.setForwardOnly(true);
  if (!q.prepare(sql)) throw HistoryError(what_ + ": " + Problem(q.lastError()));
  // Identifiers are stored in upper case, so the index on uid still serves a lower-case query.
  if (!query.uid.empty()) q.addBindValue(Q(query.uid).toUpper());
  if (query.last) q.addBindValue(qlonglong(*query.last));
  if (!q.exec()) throw HistoryError(what_ + ": " + Problem(q.lastError()));
  std::vector<HistoryRecord> out;
  while (q.next()) out.push_back(Read(q));
  return out;
}

SqliteHistoryStore::SqliteHistoryStore(const std::filesystem::path& file, int busyTimeoutMs)
    : SqlHistoryStore(QStringLiteral("QSQLITE")) {
  const std::string what = "the history " + file.string();
  // A bare file name has no parent, so there is no folder to make.
  if (file.has_parent_path()) {
    try {
      EnsurePrivateDir(file.parent_path());
    } catch (const fwm::Error& e) {
      throw HistoryError(e.what());
    }
  }
  // Made here with mode 0600 before the driver opens it; SQLite gives its -wal and -shm files
  // the database's mode.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) throw HistoryError(what + ": " + std::strerror(errno));
  ::close(fd);
  // The file name and the busy timeout take effect when the connection opens, so both come before
  // Open.
  QSqlDatabase db = Db();
  db.setDatabaseName(Q(file.string()));
  db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
  Open(what);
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

// SQLite keeps this number in the database file and starts it at 0, which Open takes as not
// stamped yet.
int SqliteHistoryStore::SchemaVersion() {
  QSqlQuery q(Db());
  if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next())
    throw HistoryError(What() + ": " + Problem(q.lastError()));
  return q.value(0).toInt();
}

void SqliteHistoryStore::SetSchemaVersion(int version) {
  Exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

}  // namespace app
