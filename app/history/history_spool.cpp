#include "app/history/history_spool.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include "app/history/history_file.h"
#include "app/history/history_sql.h"
#include "app/paths.h"
#include "app/pg_uri.h"
#include "app/settings.h"

namespace app {

std::string SpooledText(size_t waiting, const std::string& cause) {
  return "History spooled: " + std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait") +
         " for the server (" + cause + ")";
}

namespace {

constexpr const char* SPOOL_FILE_NAME = "history-spool.sqlite";
// How many spooled records one round of a sync reads at once.
constexpr size_t SPOOL_BATCH = 200;
// The keywords that say which database a URI leads to; the rest (user, password, sslmode,
// timeouts) say how to get there.
constexpr const char* DESTINATION_KEYS[] = {"service", "host", "hostaddr", "port", "dbname"};

std::string SpoolWhat() {
  return "the history spool " + HistorySpoolPath().string();
}

// Whether the spool is there to be read; a path that can never be a spool (a FIFO, a device,
// a dangling link) is refused here, before anything opens it.
bool SpoolExists() {
  CheckHistoryPath(HistorySpoolPath(), SpoolWhat());
  std::error_code ec;
  return std::filesystem::exists(HistorySpoolPath(), ec);
}

// The reason of an error about the spool, without the spool's name in front.
std::string Reason(const HistoryError& e) {
  const std::string text = e.what(), prefix = SpoolWhat() + ": ";
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

}  // namespace

// The spool file: table flashes as in any SQLite history, plus the column destination. A spool
// written before records kept their destination has none: its records are adopted by the
// history the settings name when it is next opened, where they would have gone then.
class SpoolFile final : public SqlHistoryStore {
 public:
  explicit SpoolFile(const std::filesystem::path& file) : SqlHistoryStore(QStringLiteral("QSQLITE")) {
    const std::string what = SpoolWhat();
    CreatePrivateFile(file, what);
    QSqlDatabase db = Db();
    db.setDatabaseName(Q(file.string()));
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    Open(what);
    if (!Db().record(QStringLiteral("flashes")).contains(QStringLiteral("destination"))) {
      try {
        Exec(QStringLiteral("ALTER TABLE flashes ADD COLUMN destination TEXT"));
      } catch (const HistoryError&) {
        // Another process added it first.
        if (!Db().record(QStringLiteral("flashes")).contains(QStringLiteral("destination"))) throw;
      }
    }
    Exec(QStringLiteral("CREATE INDEX IF NOT EXISTS flashes_destination ON flashes (destination)"));
  }

  void Put(const HistoryRecord& record, const std::string& destination) {
    InTransaction([&] {
      Record(record);
      Run(QStringLiteral("UPDATE flashes SET destination = ? WHERE id = ? AND destination IS NULL"),
          {Q(destination), Q(record.id)});
    });
  }

  // Gives the records that have no destination (written before records kept one) this one.
  void Adopt(const std::string& destination) {
    Run(QStringLiteral("UPDATE flashes SET destination = ? WHERE destination IS NULL"), {Q(destination)});
  }

  // Oldest first, as they are sent.
  std::vector<HistoryRecord> Oldest(const std::string& destination, size_t count) {
    QSqlQuery q =
        Run("SELECT " + ColumnList() + " FROM flashes WHERE destination = ? ORDER BY time_utc, id LIMIT ?",
            {Q(destination), qlonglong(count)});
    std::vector<HistoryRecord> out;
    while (q.next()) out.push_back(ReadRecord(q));
    return out;
  }

  size_t Count(const std::string& destination) {
    QSqlQuery q = Run(QStringLiteral("SELECT COUNT(*) FROM flashes WHERE destination = ?"), {Q(destination)});
    return q.next() ? size_t(q.value(0).toLongLong()) : 0;
  }

  // How many records wait for each destination; those spooled before records kept one are
  // under "" (the next history opened adopts them).
  std::vector<std::pair<std::string, size_t>> CountByDestination() {
    QSqlQuery q = Run(
        QStringLiteral("SELECT COALESCE(destination, ''), COUNT(*) FROM flashes GROUP BY 1 ORDER BY 1"), {});
    std::vector<std::pair<std::string, size_t>> out;
    while (q.next()) out.emplace_back(q.value(0).toString().toStdString(), size_t(q.value(1).toLongLong()));
    return out;
  }
  using SqlHistoryStore::Count;

 protected:
  void Prepare() override {
    Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    Exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
  }
  int SchemaVersion() override {
    QSqlQuery q = Run(QStringLiteral("PRAGMA user_version"), {});
    return q.next() ? q.value(0).toInt() : 0;
  }
  void SetSchemaVersion(int version) override {
    Exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
  }
};

std::filesystem::path HistorySpoolPath() {
  return UserStateHome() / APP_FOLDER / SPOOL_FILE_NAME;
}

std::string SpoolDestination(const std::string& uri) {
  std::vector<std::pair<std::string, std::string>> keywords;
  try {
    keywords = PgUriKeywords(uri);
  } catch (const fwm::Error&) {
    return ScrubPgUri(uri);
  }
  std::string out = "postgresql";
  for (const char* key : DESTINATION_KEYS)
    for (const auto& [k, v] : keywords)
      if (k == key) out.append(" ").append(k).append("=").append(v);
  return out;
}

size_t SpoolCount() {
  return SpoolExists() ? SpoolFile(HistorySpoolPath()).Count() : 0;
}

SpoolTally CountSpool(const Settings& settings) {
  SpoolTally tally;
  if (!settings.PostgresHistory() || !SpoolExists()) return tally;
  const std::string ours = SpoolDestination(settings.historyUrl);
  for (auto& [destination, count] : SpoolFile(HistorySpoolPath()).CountByDestination()) {
    if (destination.empty() || destination == ours) {
      tally.ours += count;
    } else {
      tally.others += count;
      tally.elsewhere.emplace_back(std::move(destination), count);
    }
  }
  return tally;
}

std::string WaitText(size_t waiting) {
  return std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait");
}

std::string OthersText(const SpoolTally& tally) {
  if (tally.others == 0) return {};
  std::string list;
  for (const auto& [destination, count] : tally.elsewhere)
    list += (list.empty() ? "" : ", ") + destination + ": " + std::to_string(count);
  return WaitText(tally.others) + " for other histories (" + list +
         "); `fwmanager history --sync` with History naming that server sends them";
}

SpoolingStore::SpoolingStore(std::string uri) : uri_(std::move(uri)), destination_(SpoolDestination(uri_)) {}

SpoolingStore::~SpoolingStore() = default;

SpoolFile& SpoolingStore::File() {
  if (!file_) {
    try {
      file_ = std::make_unique<SpoolFile>(HistorySpoolPath());
    } catch (const HistoryError& e) {
      if (!e.Damaged()) throw;
      SetAsideSpool(e);
      file_ = std::make_unique<SpoolFile>(HistorySpoolPath());
    }
    file_->Adopt(destination_);
  }
  return *file_;
}

void SpoolingStore::SetAsideSpool(const HistoryError& damage) {
  file_.reset();
  if (const std::optional<SetAside> aside = SetAsideDamaged(HistorySpoolPath(), SpoolWhat()))
    notices_.push_back(SetAsideText(SpoolWhat(), Reason(damage), *aside));
}

std::vector<std::string> SpoolingStore::TakeNotices() {
  return std::exchange(notices_, {});
}

std::vector<std::string> SpoolingStore::TakeNews() {
  return std::exchange(news_, {});
}

void SpoolingStore::Spool(const HistoryRecord& record) {
  for (int attempt = 0;; ++attempt) {
    try {
      File().Put(record, destination_);
      return;
    } catch (const HistoryError& e) {
      file_.reset();  // opened again for the next record
      if (!e.Damaged() || attempt > 0) throw;
      SetAsideSpool(e);
    }
  }
}

size_t SpoolingStore::Waiting() {
  if (!file_ && !SpoolExists()) return 0;
  try {
    return File().Count(destination_);
  } catch (const HistoryError&) {
    file_.reset();
    throw;
  }
}

Stored SpoolingStore::Store(const HistoryRecord& record) {
  try {
    Spool(record);
  } catch (const HistoryError& spool) {
    // The spool is a way to the server, not the only one.
    if (Connect()) {
      try {
        server_->Record(record);
        return {};
      } catch (const HistoryError& e) {
        Lost(e.what());
      }
    }
    throw HistoryError(cause_ + "; and " + spool.what(), spool.Busy());
  }
  // A server that answered took every record that waited for it, this one among them; what
  // waits now came from another process since.
  const SpoolState left = Send();
  if (left.cause.empty()) return {};
  return {left.waiting, left.cause};
}

SpoolState SpoolingStore::Send() {
  if (!file_ && !SpoolExists()) return {};
  SpoolFile* opened = nullptr;
  try {
    opened = &File();
  } catch (const HistoryError&) {
    file_.reset();
    throw;
  }
  SpoolFile& file = *opened;
  // Records an older fwmanager spooled while the settings named this history.
  file.Adopt(destination_);
  if (file.Count(destination_) == 0) return {};
  if (Connect()) {
    try {
      Drain();
    } catch (const HistoryError& e) {
      Lost(e.what());
    }
  }
  return {file.Count(destination_), server_ ? std::string() : cause_};
}

std::vector<HistoryRecord> SpoolingStore::Query(const HistoryQuery& query) {
  return Server().Query(query);
}

std::vector<HistorySummaryRow> SpoolingStore::Summary(const std::string& since) {
  return Server().Summary(since);
}

bool SpoolingStore::Connect() {
  if (server_) return true;
  try {
    server_ = std::make_unique<PgHistoryStore>(uri_);
    cause_.clear();
    for (std::string& line : server_->TakeNews()) news_.push_back(std::move(line));
  } catch (const HistoryError& e) {
    cause_ = CleanPgMessage(e.what());
  }
  return server_ != nullptr;
}

void SpoolingStore::Lost(const std::string& why) {
  cause_ = CleanPgMessage(why);
  server_.reset();
}

PgHistoryStore& SpoolingStore::Server() {
  if (!Connect()) throw HistoryError(cause_);
  if (SpoolExists()) {
    try {
      Send();
    } catch (const HistoryError&) {
      // Reading goes on; the records wait for the next sync.
    }
  }
  if (!server_) throw HistoryError(cause_);
  return *server_;
}

// Each batch is stored before it leaves the spool, one transaction on either side: a kill in
// between leaves it there, and sending it again stores nothing twice (ON CONFLICT (id) DO
// NOTHING).
void SpoolingStore::Drain() {
  for (;;) {
    const std::vector<HistoryRecord> batch = file_->Oldest(destination_, SPOOL_BATCH);
    server_->RecordAll(batch);
    file_->RemoveAll(batch);
    if (batch.size() < SPOOL_BATCH) return;
  }
}

std::unique_ptr<HistoryStore> OpenPgHistory(const std::string& uri) {
  return std::make_unique<SpoolingStore>(uri);
}

SpoolState SyncSpool(const Settings& settings, std::vector<std::string>* notices) {
  if (!settings.PostgresHistory()) return {};
  SpoolingStore store(settings.historyUrl);
  SpoolState state;
  try {
    state = store.Send();
  } catch (const HistoryError&) {
    if (notices) *notices = store.TakeNotices();
    throw;
  }
  if (notices) {
    *notices = store.TakeNotices();
    for (std::string& line : store.TakeNews()) notices->push_back(std::move(line));
  }
  return state;
}

std::vector<std::string> MendSpool(const Settings& settings) {
  if (!settings.PostgresHistory()) return {};
  SpoolingStore store(settings.historyUrl);
  store.Waiting();
  return store.TakeNotices();
}

std::string SpoolReport(const Settings& settings) {
  if (!settings.PostgresHistory()) return {};
  std::string count;
  try {
    const SpoolTally tally = CountSpool(settings);
    count = WaitText(tally.ours) + " for the server";
    if (tally.others > 0) count += "; " + OthersText(tally);
  } catch (const HistoryError& e) {
    count = CleanPgMessage(e.what());
  }
  return "history spool: " + HistorySpoolPath().string() + " (" + count + ")\n";
}

}  // namespace app

namespace app {

std::vector<HistoryRecord> SpooledRecords(const Settings& settings, const HistoryQuery& query) {
  if (!settings.PostgresHistory() || !SpoolExists()) return {};
  // The spool holds the records of every history this user's runs went to: only this one's
  // (and those of an older spool, which this history adopts when it next syncs) are shown.
  const std::string destination = SpoolDestination(settings.historyUrl);
  std::set<std::string> ours;
  {
    const QString name = QStringLiteral("fwm-spool-read-%1").arg(quintptr(&ours));
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
      db.setDatabaseName(QString::fromStdString(HistorySpoolPath().string()));
      db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
      if (!db.open())
        throw HistoryError("the history spool " + HistorySpoolPath().string() + ": " +
                           DbErrorLine(db.lastError().driverText().toStdString(),
                                       db.lastError().databaseText().toStdString()));
      QSqlQuery q(db);
      const bool hasDestination =
          db.record(QStringLiteral("flashes")).contains(QStringLiteral("destination"));
      q.prepare(hasDestination
                    ? QStringLiteral("SELECT id FROM flashes WHERE destination = ? OR destination IS NULL")
                    : QStringLiteral("SELECT id FROM flashes"));
      if (hasDestination) q.addBindValue(QString::fromStdString(destination));
      if (!q.exec())
        throw HistoryError("the history spool " + HistorySpoolPath().string() + ": " +
                           DbErrorLine(q.lastError().driverText().toStdString(),
                                       q.lastError().databaseText().toStdString()));
      while (q.next()) ours.insert(q.value(0).toString().toStdString());
    }
    QSqlDatabase::removeDatabase(name);
  }
  // The newest N of this history's, not of every history's in the spool.
  HistoryQuery all = query;
  all.last.reset();
  std::vector<HistoryRecord> out;
  for (HistoryRecord& r :
       SqliteHistoryStore(HistorySpoolPath(), 5000, SqliteHistoryStore::Access::Read).Query(all)) {
    if (query.last && out.size() >= *query.last) break;
    if (ours.count(r.id)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<ListedRecord> MergeSpooled(std::vector<HistoryRecord> stored, std::vector<HistoryRecord> spooled,
                                       std::optional<size_t> last) {
  std::vector<ListedRecord> out;
  std::set<std::string> ids;
  for (HistoryRecord& r : stored) {
    ids.insert(r.id);
    out.push_back({std::move(r), false});
  }
  // A record sent while it was being read is in both: it is shown once, as stored.
  for (HistoryRecord& r : spooled)
    if (ids.insert(r.id).second) out.push_back({std::move(r), true});
  std::stable_sort(out.begin(), out.end(), [](const ListedRecord& x, const ListedRecord& y) {
    return std::tie(x.record.timeUtc, x.record.id) > std::tie(y.record.timeUtc, y.record.id);
  });
  if (last && out.size() > *last) out.resize(*last);
  return out;
}

}  // namespace app
