// The shared PostgreSQL history against a real server in a temporary folder (as the tests start
// it), side by side with the SQLite file:
// - BM_EightStations: 8 station processes record 500 records each at once; counts the rows (must
//   be 4,000) and the records per second. Arg 0: one connection per record (connect, insert,
//   close), as a flash-* process does; arg 1: one connection per station, as `station` keeps it;
// - BM_OneRecord: one record's latency through RecordFlash, SQLite (0) against PostgreSQL (1),
//   each with the store opened for the record (first number 0) or kept open (1);
// - BM_DrainSpool: 1,000 records spooled during an outage, sent by one sync once it is over.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/history/history.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/history/history_sql.h"
#include "app/settings.h"
#include "support/pg_server.h"

namespace {

testsupport::PgServer& Server() {
  static testsupport::PgServer pg;
  return pg;
}

app::HistoryRecord Sample(const std::string& station) {
  app::HistoryRecord r;
  r.station = station;
  r.port = "/dev/ttyACM0";
  r.uid = "0123ABCD0123ABCD0123ABCD0123ABCD";
  r.job = "cpu";
  r.version = "1.10 OEM";
  r.imageSha256 = std::string(64, 'a');
  r.bytes = 65536;
  r.pace = "ready";
  r.result = "done";
  r.seconds = 41.5;
  return r;
}

long long Sql(const QString& statement) {
  long long value = -1;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "bench-peek");
    db.setHostName(QString::fromStdString(Server().SocketDir().string()));
    db.setUserName("postgres");
    db.setDatabaseName("postgres");
    db.open();
    QSqlQuery q(db);
    if (q.exec(statement) && q.isSelect() && q.next()) value = q.value(0).toLongLong();
  }
  QSqlDatabase::removeDatabase("bench-peek");
  return value;
}

app::Settings PgSettings() {
  app::Settings s;
  s.historyUrl = Server().Uri("postgres");
  return s;
}

bool Ready(benchmark::State& state) {
  if (Server().Problem().empty()) return true;
  state.SkipWithError(("no PostgreSQL: " + Server().Problem()).c_str());
  return false;
}

void BM_EightStations(benchmark::State& state) {
  if (!Ready(state)) return;
  constexpr int STATIONS = 8, EACH = 500;
  long long rows = 0;
  for (auto _ : state) {
    app::RecordFlash(PgSettings(), Sample("warm-up"), *std::make_unique<fwm::VectorLogSink>());
    Sql("TRUNCATE flashes");
    for (int s = 0; s < STATIONS; ++s)
      if (::fork() == 0) {
        fwm::VectorLogSink warnings;
        const app::Settings settings = PgSettings();
        std::unique_ptr<app::HistoryStore> kept = state.range(0) == 1 ? app::OpenHistory(settings) : nullptr;
        for (int i = 0; i < EACH; ++i) {
          if (kept)
            app::RecordFlash(kept.get(), settings, Sample("station-" + std::to_string(s)), warnings);
          else
            app::RecordFlash(settings, Sample("station-" + std::to_string(s)), warnings);
        }
        ::_exit(warnings.lines.empty() ? 0 : 1);
      }
    for (int s = 0; s < STATIONS; ++s) ::wait(nullptr);
    state.PauseTiming();
    rows = Sql("SELECT COUNT(*) FROM flashes");
    state.ResumeTiming();
  }
  state.counters["rows"] = double(rows);
  state.counters["records_per_s"] =
      benchmark::Counter(double(STATIONS * EACH) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EightStations)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneRecord(benchmark::State& state) {
  app::Settings settings;
  char templ[] = "/tmp/fwm-bench-pg-XXXXXX";
  const std::string dir = ::mkdtemp(templ);
  const bool pg = state.range(0) == 1, kept = state.range(1) == 1;
  if (pg) {
    if (!Ready(state)) return;
    settings = PgSettings();
  } else {
    settings.historyFile = dir + "/history.sqlite";
  }
  fwm::VectorLogSink warnings;
  std::unique_ptr<app::HistoryStore> store = kept ? app::OpenHistory(settings) : nullptr;
  for (auto _ : state) {
    if (kept)
      app::RecordFlash(store.get(), settings, Sample("one"), warnings);
    else
      app::RecordFlash(settings, Sample("one"), warnings);
  }
  state.SetLabel(std::string(pg ? "postgresql" : "sqlite") + (kept ? ", kept open" : ", opened per record"));
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OneRecord)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_DrainSpool(benchmark::State& state) {
  if (!Ready(state)) return;
  char templ[] = "/tmp/fwm-bench-spool-XXXXXX";
  ::setenv("XDG_STATE_HOME", ::mkdtemp(templ), 1);
  size_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The records an outage left: straight into the spool file, as RecordFlash puts them.
      auto spool = app::OpenSqliteHistory(app::HistorySpoolPath());
      for (int i = 0; i < 1000; ++i) {
        app::HistoryRecord r = Sample("spooled");
        r.id = "spool-" + std::to_string(state.iterations()) + "-" + std::to_string(i);
        r.timeUtc = "2024-07-03T08:00:00.000Z";
        spool->Record(r);
      }
    }
    state.ResumeTiming();
    left = app::SyncSpool(PgSettings()).waiting;
  }
  state.counters["left"] = double(left);
  state.counters["records_per_s"] =
      benchmark::Counter(1000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainSpool)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
