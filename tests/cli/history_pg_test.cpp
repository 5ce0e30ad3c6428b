// fwmanager history, paths and settings with a PostgreSQL history: a real server in a
// temporary folder (tests/support/pg_server.h), its spool, and a password that is never shown.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/history/history.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/history/history_sql.h"
#include "app/history/pg_watchdog.h"
#include "app/settings.h"
#include "cli/cli_fixture.h"
#include "cli/interrupt.h"
#include "support/pg_server.h"
#include "support/silent_pg_server.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* SECRET = "Pw0rdS3cr3t";

class PgHistoryCommand : public CliFixture {
 protected:
  PgHistoryCommand() {
    if (const char* old = std::getenv("XDG_STATE_HOME")) oldState_ = old;
    ::setenv("XDG_STATE_HOME", (dir.path / "state").c_str(), 1);
  }
  ~PgHistoryCommand() override {
    if (oldState_)
      ::setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }
  // History= the server with a password (trust lets it in anyway).
  std::string Uri() const {
    return "postgresql://postgres:" + std::string(SECRET) + "@/postgres?host=" + pg->SocketDir().string();
  }
  void ExpectNoSecret(const CliResult& r) {
    EXPECT_EQ(r.out.find(SECRET), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(SECRET), std::string::npos) << r.err;
  }

  std::optional<testsupport::PgServer> pg;

 private:
  std::optional<std::string> oldState_;
};

TEST_F(PgHistoryCommand, AnUnparsableUriIsABadSettingShownWithoutItsPassword) {
  // libpq knows its keywords in lower case only: a password key in another case is refused,
  // and its value is still a secret.
  for (const std::string& uri : {"postgresql://u:" + std::string(SECRET) + "@db/x?nosuchkey=1",
                                 "postgres://u:" + std::string(SECRET) + "@db:port/x",
                                 "postgresql://u:" + std::string(SECRET) + "@db/x?sslmode=require&%zz=1",
                                 "postgresql://u@db/x?PASSWORD=" + std::string(SECRET),
                                 "postgresql://u@db/x?sslmode=require&Password=" + std::string(SECRET),
                                 "postgresql://u@db/x?SslPassword=" + std::string(SECRET)}) {
    WriteSettings("History=" + uri + "\r\nLogFile=none\r\n");
    for (const char* sub : {"history", "paths"}) {
      const CliResult r = Run({sub});
      EXPECT_EQ(r.code, 2) << uri << " " << sub;
      EXPECT_NE(r.err.find("not a PostgreSQL connection URI"), std::string::npos) << r.err;
      ExpectNoSecret(r);
    }
    const CliResult doctor = Run({"doctor"});
    EXPECT_NE(doctor.out.find("PROBLEM: settings: Bad setting in"), std::string::npos) << doctor.out;
    ExpectNoSecret(doctor);
  }
}

TEST_F(PgHistoryCommand, SyncWaitsForTheServerThenSendsTheSpoolOnce) {
  pg.emplace();
  if (!pg->Problem().empty()) GTEST_SKIP() << "no PostgreSQL here: " << pg->Problem();
  WriteSettings("History=" + Uri() + "\r\nLogFile=none\r\n");
  app::HistoryRecord r;
  r.id = "spooled-1";
  r.timeUtc = "2024-07-03T08:00:00.000Z";
  r.station = "line-1";
  r.version = "1.10";
  r.result = "done";
  app::OpenSqliteHistory(app::HistorySpoolPath())->Record(r);

  pg->Stop();
  CliResult out = Run({"history", "--sync"});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(
      out.err.rfind("fwmanager: 1 record still waits for the server (the history postgresql://postgres@/", 0),
      0u)
      << out.err;
  ExpectNoSecret(out);
  // The server cannot be read: what waits in the spool is shown, marked, and the run fails.
  out = Run({"history"});
  EXPECT_EQ(out.code, 1);
  ExpectNoSecret(out);
  ASSERT_EQ(Lines(out.out).size(), 2u) << out.out;
  EXPECT_EQ(Lines(out.out)[0].rfind("time", 0), 0u);
  EXPECT_TRUE(Lines(out.out)[0].ends_with("  stored")) << out.out;
  EXPECT_TRUE(Lines(out.out)[1].ends_with("  spool")) << out.out;
  EXPECT_NE(Lines(out.out)[1].find("line-1"), std::string::npos);
  out = Run({"history", "--json"});
  EXPECT_EQ(out.code, 1);
  EXPECT_NE(out.out.find("\"id\":\"spooled-1\""), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("\"stored\":\"spool\""), std::string::npos) << out.out;
  out = Run({"paths"});
  EXPECT_EQ(out.code, 0);
  EXPECT_NE(out.out.find("history spool: " + app::HistorySpoolPath().string() +
                         " (1 record waits for the server)\n"),
            std::string::npos)
      << out.out;
  ExpectNoSecret(out);

  ASSERT_EQ(pg->Start(), "");
  out = Run({"history", "--sync"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(app::SpoolCount(), 0u);
  out = Run({"history", "--csv"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(Lines(out.out).size(), 2u) << out.out;
  out = Run({"history", "--summary"});
  EXPECT_EQ(out.out, "line-1\t1.10\t1\t0\t2024-07-03T08:00:00.000Z\n");
  // Sent: the table has its nine columns again.
  out = Run({"history"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out.find("stored"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("\"stored\""), std::string::npos);
  EXPECT_EQ(Run({"history", "--sync"}).code, 0);
  EXPECT_EQ(Lines(Run({"history", "--csv"}).out).size(), 2u);
}

// The owner's first run makes the table and says so once, naming the server without the
// password; the runs after it say nothing.
TEST_F(PgHistoryCommand, TheOwnersFirstRunSaysOnceThatItMadeTheTable) {
  pg.emplace();
  if (!pg->Problem().empty()) GTEST_SKIP() << "no PostgreSQL here: " << pg->Problem();
  WriteSettings("History=" + Uri() + "\r\nLogFile=none\r\n");
  CliResult r = Run({"history"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "fwmanager: made the table flashes in postgresql://postgres@/postgres?host=" +
                       pg->SocketDir().string() + "\n");
  r = Run({"history", "--summary"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Run({"history"});
  EXPECT_EQ(r.err, "");
}

// Neither a URI libpq cannot parse nor a secret parameter shows its secret: not in the bad
// setting's message, `paths`, `doctor`, the sync's error or the log file.
TEST_F(PgHistoryCommand, NoTextShowsASecretOfTheUri) {
  const std::string log = (dir.path / "run.log").string();
  for (const std::string& uri : {std::string("postgresql://station:p%40ss-S3cret@[::1"),
                                 std::string("postgresql://station:Leak7%zz-S3cret@db/x"),
                                 "postgresql://station@/x?host=" + (dir.path / "none").string() +
                                     "&sslpassword=S3cret&password=S3cret"}) {
    SCOPED_TRACE(uri);
    std::string text = "History=";
    text.append(uri).append("\r\nLogFile=").append(log).append("\r\n");
    WriteSettings(text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"paths"}, {"doctor"}, {"history", "--sync"}, {"history"}}) {
      const std::string& sub = args[0];
      const CliResult r = Run(args);
      for (const std::string& text : {r.out, r.err})
        EXPECT_EQ(text.find("S3cret"), std::string::npos) << sub << ": " << text;
    }
    EXPECT_EQ(ReadText(log).find("S3cret"), std::string::npos) << ReadText(log);
  }
}

// SIGTERM while a record waits for a silent server: the command line's handler ends the wait at
// once (the record spools) instead of leaving the process deaf until the server answers.
TEST_F(PgHistoryCommand, ASignalEndsAWaitForTheServer) {
  testsupport::SilentPgServer server(testsupport::SilentPgServer::Silent::AfterLogin);
  ASSERT_NE(server.Port(), 0);
  app::Settings settings;
  settings.file = settingsFile;
  settings.historyUrl = server.Uri();
  fwm::VectorLogSink warnings;
  cli::Interrupts interrupts;
  app::HistoryRecord r;
  r.id = "waits";
  std::future<std::optional<std::string>> recorded =
      std::async(std::launch::async, [&] { return app::RecordFlash(settings, r, warnings); });
  while (server.Requests() == 0 &&
         recorded.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ::kill(::getpid(), SIGTERM);
  const bool ended = recorded.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  server.Stop();
  ASSERT_TRUE(ended);
  EXPECT_EQ(recorded.get(), "waits");
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_NE(warnings.lines[0].find("interrupted by a signal"), std::string::npos) << warnings.lines[0];
  EXPECT_EQ(interrupts.Caught(), SIGTERM);
}

// A line that drains on the first signal lets its last boards' records reach the server; the
// second signal, which aborts, cuts the wait.
TEST(Interrupts, ADrainingLineCutsTheWaitForTheServerOnlyAtTheSecondSignal) {
  cli::Interrupts interrupts(2);
  int seen = 0;
  const auto signal = [&] {
    ::kill(::getpid(), SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const int before = seen;
    while (seen == before && std::chrono::steady_clock::now() < until) seen += interrupts.TakeCount();
  };
  signal();
  ASSERT_EQ(seen, 1);
  EXPECT_FALSE(app::PgTalksInterrupted());
  signal();
  ASSERT_EQ(seen, 2);
  EXPECT_TRUE(app::PgTalksInterrupted());
}

// The real executable, as a terminal shows it: a server that refuses the spool's records in the
// middle of their transaction makes the drivers complain in their own words ("Unable to free
// statement: ...", a blank line after each); none of that reaches stderr, where every line is
// one of ours.
TEST_F(PgHistoryCommand, TheExecutableSaysOnlyItsOwnLinesOnStderr) {
  pg.emplace();
  if (!pg->Problem().empty()) GTEST_SKIP() << "no PostgreSQL here: " << pg->Problem();
  // The table as a first station made it, and a role that may read it but not add to it.
  app::Settings owner;
  owner.historyUrl = pg->Uri("postgres");
  app::HistoryRecord r;
  r.id = "first";
  r.result = "done";
  app::OpenHistory(owner)->Record(r);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "pg-grant");
    db.setHostName(QString::fromStdString(pg->SocketDir().string()));
    db.setUserName("postgres");
    db.setDatabaseName("postgres");
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    for (const char* statement : {"CREATE ROLE reader LOGIN", "GRANT SELECT ON flashes TO reader",
                                  "GRANT SELECT ON fwmanager_schema TO reader"})
      EXPECT_TRUE(q.exec(statement)) << statement;
  }
  QSqlDatabase::removeDatabase("pg-grant");
  for (const char* id : {"waits-1", "waits-2", "waits-3"}) {
    r.id = id;
    app::OpenSqliteHistory(app::HistorySpoolPath())->Record(r);
  }
  WriteSettings("History=" + pg->Uri("reader") + "\r\nLogFile=none\r\n");

  QProcess p;
  p.start(FWM_BINARY, {"--settings", QString::fromStdString(settingsFile.string()), "--data-dir",
                       QString::fromStdString(dataDir.string()), "history", "--sync"});
  ASSERT_TRUE(p.waitForFinished(120000));
  const std::string err = p.readAllStandardError().toStdString();
  EXPECT_EQ(p.exitCode(), 1) << err;
  EXPECT_NE(err.find("permission denied for table flashes"), std::string::npos) << err;
  for (const std::string& line : Lines(err)) EXPECT_EQ(line.rfind("fwmanager: ", 0), 0u) << err;
  EXPECT_EQ(err.find("Unable to free statement"), std::string::npos) << err;
  EXPECT_EQ(app::SpoolCount(), 3u);
}

}  // namespace
