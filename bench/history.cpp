// The flash history as it grows: `fwmanager history --uid X` and `history --last 20` (the whole
// subcommand in-process: settings, opening the file, the query, the output) on histories of
// 10,000 and 100,000 records. Both go through an index, so the 100,000-record figures must
// stay close to the 10,000-record ones (compare the two sizes side by side). BM_RecordFlash is
// one record written as a flash job writes it (open, insert, close), on the larger history.
// BM_RecordOnPumpingThread is what a record costs the thread that pumps boards: written there
// (0) against queued for the recorder's own thread (1); compare the two side by side.
#include "app/history/history.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/history/history_open.h"
#include "app/history/history_sql.h"
#include "app/history/recorder.h"
#include "app/settings.h"
#include "cli/cli.h"

namespace {

namespace fs = std::filesystem;

fs::path Work() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "fwm-bench-history-XXXXXX").string();
    return fs::path(mkdtemp(templ.data()));
  }();
  return dir;
}

char Hex(int v) {
  return "0123456789ABCDEF"[v & 0xF];
}

// 32 hex digits for board k; the board the queries ask for has three records.
std::string Uid(int k) {
  std::string uid(32, '0');
  for (int i = 0; i < 8; ++i) uid[31 - i] = Hex(k >> (4 * i));
  return uid;
}

// A history file of `records` records, made once per size: the table through the store, the
// rows in one transaction.
fs::path History(int records) {
  static std::map<int, fs::path> made;
  if (made.count(records)) return made[records];
  const fs::path file = Work() / ("history" + std::to_string(records) + ".sqlite");
  app::OpenSqliteHistory(file);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fill");
    db.setDatabaseName(QString::fromStdString(file.string()));
    db.open();
    db.transaction();
    QSqlQuery q(db);
    q.prepare(
        "INSERT INTO flashes VALUES (?, ?, 'line-1', '/dev/ttyACM0', ?, 'cpu', '1.10 OEM', '', 65536, "
        "'ready', NULL, 'done', '', '', 41.5, '1.10')");
    for (int i = 0; i < records; ++i) {
      char time[32];
      std::snprintf(time, sizeof time, "2024-%02d-%02dT%02d:%02d:%02d.000Z", 1 + i / 400000 % 12,
                    1 + i / 14400 % 28, i / 600 % 24, i / 10 % 60, i % 10 * 6);
      q.addBindValue(QString::number(i));
      q.addBindValue(QString::fromLatin1(time));
      q.addBindValue(QString::fromStdString(Uid(i % (records / 3 + 1) == 7 ? 7 : i)));
      q.exec();
    }
    db.commit();
  }
  QSqlDatabase::removeDatabase("fill");
  return made[records] = file;
}

fs::path Settings(const fs::path& history) {
  fs::path ini = history.string() + ".ini";
  std::ofstream(ini) << "[Settings]\nLogFile=none\nHistory=" << history.string() << "\n";
  return ini;
}

void RunHistory(benchmark::State& state, std::vector<std::string> args) {
  const fs::path ini = Settings(History(int(state.range(0))));
  args.insert(args.begin(), "history");
  args.insert(args.end(), {"--settings", ini.string(), "--data-dir", Work().string()});
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out, err;
    if (cli::RunCli(args, out, err) != 0) state.SkipWithError(err.str().c_str());
    bytes = out.str().size();
  }
  state.counters["out_bytes"] = double(bytes);
}

void BM_HistoryUid(benchmark::State& state) {
  RunHistory(state, {"--uid", Uid(7)});
}

void BM_HistoryLast20(benchmark::State& state) {
  RunHistory(state, {"--last", "20"});
}

// One record into the history of 100,000: arg 0 opens the store for the record (a process
// that records once), arg 1 writes into the store a job keeps open (every later record).
void BM_RecordFlash(benchmark::State& state) {
  app::Settings settings;
  settings.historyFile = History(100000);
  settings.station = "line-1";
  fwm::VectorLogSink warnings;
  app::HistoryRecord r;
  r.port = "/dev/ttyACM0";
  r.uid = Uid(123456789);
  r.job = "cpu";
  r.pace = "ready";
  r.result = "done";
  const bool kept = state.range(0) == 1;
  std::unique_ptr<app::HistoryStore> store = kept ? app::OpenHistory(settings) : nullptr;
  for (auto _ : state) {
    if (kept)
      benchmark::DoNotOptimize(app::RecordFlash(store.get(), settings, r, warnings));
    else
      benchmark::DoNotOptimize(app::RecordFlash(settings, r, warnings));
  }
  state.SetLabel(kept ? "store kept open" : "store opened per record");
  if (!warnings.lines.empty()) state.SkipWithError(warnings.lines[0].c_str());
}

// What one record costs the caller's thread: arg 0 writes it there into a store kept open, arg 1
// queues it for the recorder's thread (which writes it meanwhile; the run ends once all are in).
void BM_RecordOnPumpingThread(benchmark::State& state) {
  app::Settings settings;
  settings.historyFile = History(100000);
  settings.station = "line-1";
  fwm::VectorLogSink warnings;
  app::HistoryRecord r;
  r.port = "/dev/ttyACM0";
  r.uid = Uid(123456789);
  r.job = "cpu";
  r.pace = "ready";
  r.result = "done";
  const bool queued = state.range(0) == 1;
  std::unique_ptr<app::HistoryStore> store = queued ? nullptr : app::OpenHistory(settings);
  app::Recorder recorder(settings);
  QObject context;
  for (auto _ : state) {
    if (queued)
      recorder.Record(r, &context, [](const app::Recorded&) {});
    else
      benchmark::DoNotOptimize(app::RecordFlash(store.get(), settings, r, warnings));
  }
  recorder.Wait(std::chrono::minutes(5));  // after the loop: not timed
  state.SetLabel(queued ? "queued for the recorder" : "written on the caller's thread");
  if (!warnings.lines.empty()) state.SkipWithError(warnings.lines[0].c_str());
}

BENCHMARK(BM_HistoryUid)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_HistoryLast20)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_RecordFlash)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
// A fixed count: queueing alone is so cheap that the benchmark would queue far more records
// than the recorder writes in any sensible time.
BENCHMARK(BM_RecordOnPumpingThread)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

// Qt SQL loads its drivers through the application object.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Work(), ec);
  return 0;
}
