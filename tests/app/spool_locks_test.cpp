// A station's spool beside every other way this program opens it. SQLite's locks on a file are
// POSIX record locks, which belong to the process and the file: one open() and close() of the
// spool anywhere in the station's process drops them all, and another process that closes its
// own connection then finds no reader, checkpoints, and deletes the write-ahead log the station
// still writes into. Here a writer process holds the spool open on one thread, every open path
// of the subcommands runs in that process and in others, and the writer is killed: every record
// it called durable must be found.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_check.h"
#include "app/history/history_file.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/settings.h"
#include "support/temp_dir.h"

namespace {

// Nothing listens on port 1: every attempt at the server is refused at once, so every record
// stays in the spool.
constexpr const char* DOWN_URI = "postgresql://127.0.0.1:1/line?connect_timeout=2";

app::HistoryRecord Sample(int n) {
  app::HistoryRecord r;
  r.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
  r.timeUtc = "2026-12-18T08:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".000Z";
  r.station = "line-1";
  r.port = "/dev/ttyACM0";
  r.job = "cpu";
  r.version = "v1";
  r.imageSha256 = std::string(64, 'a');
  r.bytes = 1024;
  r.pace = "ready";
  r.result = "done";
  r.seconds = 1.25;
  r.toolVersion = "test";
  return r;
}

// Every way a subcommand of this program opens the spool (and a history file) in its own
// process: paths and doctor count it, history reads and mends it, history --sync sends it,
// a flash's recorder makes it.
void OpenEveryWay(const app::Settings& settings) {
  (void)app::CountSpool(settings);
  (void)app::SpoolCount();
  (void)app::SpooledRecords(settings, {});
  (void)app::MendSpool(settings);
  try {
    (void)app::SyncSpool(settings);
  } catch (const app::HistoryError&) {
  }
  (void)app::SpoolReport(settings);
  (void)app::ProbeSqliteHistory(app::HistorySpoolPath());
  app::CreatePrivateFile(app::HistorySpoolPath(), "the history spool");
  app::SpoolingStore(settings.historyUrl).Waiting();
  app::SpoolingStore other(settings.historyUrl);
  other.Spool(Sample(99));
}

// A process of its own that holds one SpoolingStore (one connection to the spool) and answers
// each command once what it asked is durable.
class Writer {
 public:
  explicit Writer(const app::Settings& settings) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      Serve(settings, toChild[0], fromChild[1]);
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
  }
  ~Writer() {
    Kill();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Sends one command line and returns the answer line ("ok" when it was done).
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != ssize_t(line.size())) return "write failed";
    std::string answer;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static void Serve(const app::Settings& settings, int in, int out) {
    app::SpoolingStore store(settings.historyUrl);
    std::string command;
    char c = 0;
    while (::read(in, &c, 1) == 1) {
      if (c != '\n') {
        command += c;
        continue;
      }
      std::string answer = "ok";
      try {
        if (command.rfind("spool ", 0) == 0)
          store.Spool(Sample(std::atoi(command.c_str() + 6)));
        else if (command == "open")
          OpenEveryWay(settings);
      } catch (const std::exception& e) {
        answer = std::string("error: ") + e.what();
      }
      answer += "\n";
      if (::write(out, answer.data(), answer.size()) != ssize_t(answer.size())) return;
      command.clear();
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// The ids in the spool file, read as a new process would.
std::set<std::string> SpooledIds(const std::filesystem::path& spool) {
  std::set<std::string> ids;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("spool-peek"));
    db.setDatabaseName(QString::fromStdString(spool.string()));
    EXPECT_TRUE(db.open());
    QSqlQuery q(db);
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT id FROM flashes")));
    while (q.next()) ids.insert(q.value(0).toString().toStdString());
  }
  QSqlDatabase::removeDatabase(QStringLiteral("spool-peek"));
  return ids;
}

int RunBinary(const QStringList& args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  p.setProcessEnvironment(env);
  p.start(FWM_BINARY, args);
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TEST(SpoolLocks, NoOtherOpenInTheWritersProcessOrAnotherLosesADurableRecord) {
  TempDir dir;
  std::optional<std::string> oldState;
  if (const char* old = std::getenv("XDG_STATE_HOME")) oldState = old;
  ::setenv("XDG_STATE_HOME", (dir.path / "state").c_str(), 1);
  app::Settings settings;
  settings.file = dir.path / "fwmanager.ini";
  settings.historyUrl = DOWN_URI;
  WriteText(settings.file, std::string("[Settings]\r\nHistory=") + DOWN_URI + "\r\nDeviceBackend=sim\r\n");

  std::set<std::string> durable;
  {
    Writer writer(settings);
    for (int n = 1; n <= 5; ++n) {
      ASSERT_EQ(writer.Ask("spool " + std::to_string(n)), "ok");
      durable.insert(Sample(n).id);
    }
    // Every open path in the writer's own process, while its connection holds the spool.
    ASSERT_EQ(writer.Ask("open"), "ok");
    durable.insert(Sample(99).id);
    // And in other processes: each opens the spool and closes it again, which is when SQLite
    // checkpoints and deletes the log of a file nobody else seems to hold.
    const QString ini = QString::fromStdString(settings.file.string());
    for (const QStringList& args : {QStringList{"paths"}, QStringList{"doctor"}, QStringList{"history"},
                                    QStringList{"history", "--sync"}}) {
      const int code = RunBinary(QStringList{"--settings", ini} + args);
      EXPECT_GE(code, 0) << args.join(' ').toStdString();
    }
    (void)app::SpoolCount();
    for (int n = 6; n <= 10; ++n) {
      ASSERT_EQ(writer.Ask("spool " + std::to_string(n)), "ok");
      durable.insert(Sample(n).id);
    }
    writer.Kill();
  }
  EXPECT_EQ(SpooledIds(app::HistorySpoolPath()), durable);
  if (oldState)
    ::setenv("XDG_STATE_HOME", oldState->c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
