// The PostgreSQL history against a real server started for each test (tests/support/pg_server.h),
// with its local spool: the records a stopped server could not take arrive exactly once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/history/history_sql.h"
#include "app/history/pg_watchdog.h"
#include "app/line/job_record.h"
#include "app/paths.h"
#include "app/pg_uri.h"
#include "app/settings.h"
#include "sim_flash.h"
#include "support/pg_server.h"
#include "support/scoped_env.h"
#include "support/silent_pg_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

app::HistoryRecord Sample(const std::string& id, const std::string& time,
                          const std::string& result = "done") {
  app::HistoryRecord r;
  r.id = id;
  r.timeUtc = time;
  r.station = "line-1";
  r.port = "/dev/ttyACM0";
  r.uid = "00AB";
  r.job = "file";
  r.version = "image.bin";
  r.imageSha256 = std::string(64, 'b');
  r.bytes = 260;
  r.pace = "ready";
  r.result = result;
  r.cause = result == "done" ? "" : "write";
  r.seconds = 1.5;
  return r;
}

class PgHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg.Problem().empty()) GTEST_SKIP() << "no PostgreSQL here: " << pg.Problem();
    if (const char* old = std::getenv("XDG_STATE_HOME")) oldState_ = old;
    ::setenv("XDG_STATE_HOME", (dir.path / "state").c_str(), 1);
    settings.file = dir.path / "fwmanager.ini";
    settings.historyUrl = pg.Uri("postgres");
  }
  void TearDown() override {
    if (oldState_)
      ::setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }

  // Runs statements as the superuser; the first value of the last one.
  QVariant Sql(const std::vector<QString>& statements) {
    QVariant value;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "pg-peek");
      db.setHostName(QString::fromStdString(pg.SocketDir().string()));
      db.setUserName("postgres");
      db.setDatabaseName("postgres");
      EXPECT_TRUE(db.open());
      QSqlQuery q(db);
      for (const QString& s : statements) EXPECT_TRUE(q.exec(s)) << s.toStdString();
      if (q.isSelect() && q.next()) value = q.value(0);
    }
    QSqlDatabase::removeDatabase("pg-peek");
    return value;
  }
  long long Rows() { return Sql({"SELECT COUNT(*) FROM flashes"}).toLongLong(); }

  testsupport::PgServer pg;
  TempDir dir;
  app::Settings settings;
  fwm::VectorLogSink warnings;

 private:
  std::optional<std::string> oldState_;
};

TEST_F(PgHistoryTest, MakesTheTableThenARoleThatMayOnlyInsertAndSelectIsEnough) {
  ASSERT_TRUE(app::RecordFlash(settings, Sample("a", "2024-07-03T08:00:00.000Z"), warnings));
  EXPECT_EQ(warnings.lines, std::vector<std::string>{});
  EXPECT_EQ(Sql({"SELECT version FROM fwmanager_schema"}).toInt(), 1);
  EXPECT_EQ(Sql({"SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                 "WHERE tablename = 'flashes'"})
                .toString(),
            "flashes_pkey,flashes_station,flashes_time,flashes_uid");
  Sql({"CREATE ROLE station LOGIN", "REVOKE CREATE ON SCHEMA public FROM PUBLIC",
       "GRANT SELECT, INSERT ON flashes TO station", "GRANT SELECT ON fwmanager_schema TO station"});
  settings.historyUrl = pg.Uri("station");
  const app::HistoryRecord b = Sample("b", "2024-07-03T08:01:00.000Z");
  ASSERT_TRUE(app::RecordFlash(settings, b, warnings));
  ASSERT_TRUE(app::RecordFlash(settings, b, warnings));  // sent twice, stored once
  EXPECT_EQ(warnings.lines, std::vector<std::string>{});
  EXPECT_EQ(Rows(), 2);
  const std::vector<app::HistoryRecord> read = app::QueryHistory(settings, {});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, "b");
  EXPECT_EQ(read[0].reason, b.reason);
  EXPECT_EQ(read[0].bytes, 260);
  EXPECT_FALSE(read[0].verified);
}

TEST_F(PgHistoryTest, AServerStoppedMidRunGetsTheSpooledRecordsExactlyOnce) {
  ASSERT_TRUE(app::RecordFlash(settings, Sample("1", "2024-07-03T08:00:00.000Z"), warnings));
  pg.Stop();
  EXPECT_EQ(app::RecordFlash(settings, Sample("2", "2024-07-03T08:01:00.000Z"), warnings), "2");
  EXPECT_EQ(app::RecordFlash(settings, Sample("3", "2024-07-03T08:02:00.000Z"), warnings), "3");
  ASSERT_EQ(warnings.lines.size(), 2u);
  EXPECT_EQ(
      warnings.lines[0].rfind("History spooled: 1 record waits for the server (the history postgresql://", 0),
      0u)
      << warnings.lines[0];
  EXPECT_EQ(warnings.lines[1].rfind("History spooled: 2 records wait for the server (", 0), 0u)
      << warnings.lines[1];
  EXPECT_EQ(app::SpoolCount(), 2u);
  const app::SpoolState down = app::SyncSpool(settings);
  EXPECT_EQ(down.waiting, 2u);
  EXPECT_FALSE(down.cause.empty());
  EXPECT_THROW(app::QueryHistory(settings, {}), app::HistoryError);

  ASSERT_EQ(pg.Start(), "");
  ASSERT_TRUE(app::RecordFlash(settings, Sample("4", "2024-07-03T08:03:00.000Z"), warnings));
  EXPECT_EQ(warnings.lines.size(), 2u);
  EXPECT_EQ(app::SpoolCount(), 0u);
  EXPECT_EQ(Rows(), 4);
  EXPECT_EQ(app::SyncSpool(settings).waiting, 0u);
  EXPECT_EQ(Rows(), 4);
  EXPECT_EQ(Sql({"SELECT string_agg(id, ',' ORDER BY id) FROM flashes"}).toString(), "1,2,3,4");
}

// What an outage left in the spool is sent when the next job begins, before any board ends.
TEST_F(PgHistoryTest, AJobThatBeginsSendsWhatWaitsInTheSpool) {
  pg.Stop();
  app::RecordFlash(settings, Sample("1", "2024-07-03T08:00:00.000Z"), warnings);
  app::RecordFlash(settings, Sample("2", "2024-07-03T08:01:00.000Z"), warnings);
  ASSERT_EQ(app::SpoolCount(), 2u);
  ASSERT_EQ(pg.Start(), "");
  fwm::SystemClock clock;
  fwm::Log log(warnings, clock);
  {
    app::JobRecorder recorder(settings, log);
    recorder.Begin("file", "image.bin", bootmon::Pace::Ready, false);
  }  // the sync has ended once the recorder is gone
  EXPECT_EQ(app::SpoolCount(), 0u);
  EXPECT_EQ(Rows(), 2);
}

// A client killed after the server took a spooled record but before the spool let it go: the
// record is in both; the next sync sends it again and the server keeps one.
TEST_F(PgHistoryTest, ARecordAlreadyOnTheServerLeavesTheSpoolWithoutADuplicate) {
  const app::HistoryRecord r = Sample("twice", "2024-07-03T08:00:00.000Z");
  ASSERT_TRUE(app::RecordFlash(settings, r, warnings));
  app::OpenSqliteHistory(app::HistorySpoolPath())->Record(r);
  EXPECT_EQ(app::SpoolCount(), 1u);
  const app::SpoolState state = app::SyncSpool(settings);
  EXPECT_EQ(state.waiting, 0u);
  EXPECT_EQ(state.cause, "");
  EXPECT_EQ(app::SpoolCount(), 0u);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(PgHistoryTest, TwoProcessesRecordingAtOnceStoreEveryRecord) {
  ASSERT_TRUE(app::RecordFlash(settings, Sample("first", "2024-07-03T08:00:00.000Z"), warnings));
  constexpr int EACH = 40;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fwm::VectorLogSink mine;
      for (int i = 0; i < EACH; ++i)
        app::RecordFlash(settings, Sample("c" + std::to_string(child) + "-" + std::to_string(i), ""), mine);
      ::_exit(mine.lines.empty() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child warned or crashed";
  }
  EXPECT_EQ(Rows(), 1 + 2 * EACH);
  EXPECT_EQ(app::SpoolCount(), 0u);
}

TEST_F(PgHistoryTest, SummaryCountsPerStationAndVersionFromATime) {
  app::HistoryRecord other = Sample("o", "2024-07-03T09:00:00.000Z");
  other.station = "line-2";
  for (const app::HistoryRecord& r :
       {Sample("old", "2024-07-01T00:00:00.000Z"), Sample("d", "2024-07-03T08:00:00.000Z"),
        Sample("f", "2024-07-03T08:30:00.000Z", "failed"), other})
    ASSERT_TRUE(app::RecordFlash(settings, r, warnings));
  const std::vector<app::HistorySummaryRow> rows =
      app::SummarizeHistory(settings, "2024-07-02T00:00:00.000Z");
  const std::vector<app::HistorySummaryRow> expected = {
      {"line-1", "image.bin", 1, 1, "2024-07-03T08:30:00.000Z"},
      {"line-2", "image.bin", 1, 0, "2024-07-03T09:00:00.000Z"}};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(app::SummarizeHistory(settings, "").front().done, 2);
}

// The password of the URI, in its user part or as a parameter, is in no text the tool shows,
// with the server up or down.
TEST_F(PgHistoryTest, ThePasswordIsNeverShown) {
  const std::string secret = "S3cr3tPw";
  for (const std::string& uri :
       {"postgresql://postgres:" + secret + "@/postgres?host=" + pg.SocketDir().string(),
        pg.Uri("postgres") + "&password=" + secret, pg.Uri("postgres") + "&sslpassword=" + secret}) {
    SCOPED_TRACE(uri);
    settings.historyUrl = uri;
    EXPECT_EQ(app::PgUriProblem(uri), "");
    std::vector<std::string> shown = {app::LocateHistory(settings)->path.string(),
                                      app::SpoolReport(settings)};
    ASSERT_TRUE(app::RecordFlash(settings, Sample("", ""), warnings));
    pg.Stop();
    ASSERT_TRUE(app::RecordFlash(settings, Sample("", ""), warnings));
    shown.push_back(app::SyncSpool(settings).cause);
    try {
      app::QueryHistory(settings, {});
      ADD_FAILURE() << "read a stopped server";
    } catch (const app::HistoryError& e) {
      shown.push_back(e.what());
    }
    ASSERT_EQ(pg.Start(), "");
    shown.insert(shown.end(), warnings.lines.begin(), warnings.lines.end());
    for (const std::string& text : shown) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(app::SyncSpool(settings).waiting, 0u);
  }
}

// The table is locked in another session for the whole flash and let go once the pump has
// ended: the board ends done at once, its record durable in the spool, and the record reaches
// the server once, after the lock. Recording on the pumping thread held the board for the
// statement timeout and left the record in the spool until the next job.
TEST_F(PgHistoryTest, AFlashEndsDoneWhileTheTableIsLockedAndTheRecordArrivesOnceAfter) {
  { app::PgHistoryStore table(settings.historyUrl); }  // makes the table, before it is locked
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "pg-lock");
    db.setHostName(QString::fromStdString(pg.SocketDir().string()));
    db.setUserName("postgres");
    db.setDatabaseName("postgres");
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("BEGIN"));
    ASSERT_TRUE(q.exec("LOCK TABLE flashes IN ACCESS EXCLUSIVE MODE"));
  }
  bool released = false;
  const auto release = [&] {
    if (released) return;
    released = true;
    {
      QSqlDatabase db = QSqlDatabase::database("pg-lock");
      EXPECT_TRUE(QSqlQuery(db).exec("COMMIT"));
      db.close();
    }
    QSqlDatabase::removeDatabase("pg-lock");
  };
  app::Settings sim = testsupport::SimSettings(dir.path);
  sim.historyUrl = settings.historyUrl;
  const testsupport::SimFlashRun run = testsupport::FlashSimFile(sim, dir.path, release);
  release();
  ASSERT_EQ(run.ends.size(), 1u);
  EXPECT_TRUE(run.ends[0].done) << run.ends[0].reason;
  ASSERT_TRUE(run.ends[0].record);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return app::SpoolCount() == 0 && Rows() == 1; }))
      << app::SpoolCount() << " spooled, " << Rows() << " on the server";
  EXPECT_EQ(Sql({"SELECT id FROM flashes"}).toString().toStdString(), *run.ends[0].record);
}

// Two boards of one job while the server is down: both end with their record id (in the spool),
// and the job says once that records wait, not once per record.
TEST_F(PgHistoryTest, AJobSaysOnceThatItsRecordsWaitForTheServer) {
  pg.Stop();
  app::Settings sim = testsupport::SimSettings(dir.path, 2);
  sim.historyUrl = settings.historyUrl;
  const testsupport::SimFlashRun run = testsupport::FlashSimFile(sim, dir.path);
  ASSERT_EQ(run.ends.size(), 2u);
  size_t said = 0;
  for (const app::BoardEnd& end : run.ends) {
    EXPECT_TRUE(end.done) << end.reason;
    EXPECT_TRUE(end.record);
    said += end.warning.has_value();
  }
  said += run.lateWarnings.size();
  EXPECT_EQ(said, 1u);
  size_t logged = 0;
  for (const std::string& line : run.log) logged += line.find("History spooled: ") != std::string::npos;
  EXPECT_EQ(logged, 1u);
  EXPECT_EQ(app::SpoolCount(), 2u);
  ASSERT_EQ(pg.Start(), "");
  EXPECT_EQ(app::SyncSpool(settings).waiting, 0u);
  EXPECT_EQ(Rows(), 2);
}

// One spool serves every history of the user: a sync sends only the records made for the
// history it syncs, whatever the settings name now.
TEST_F(PgHistoryTest, TheSpoolKeepsEachRecordForTheHistoryItWasMadeFor) {
  Sql({"CREATE DATABASE other"});
  app::Settings other = settings;
  other.historyUrl = pg.Uri("postgres", "other");
  pg.Stop();
  ASSERT_TRUE(app::RecordFlash(settings, Sample("mine", "2024-07-03T08:00:00.000Z"), warnings));
  ASSERT_TRUE(app::RecordFlash(other, Sample("theirs", "2024-07-03T08:01:00.000Z"), warnings));
  ASSERT_EQ(app::SpoolCount(), 2u);
  ASSERT_EQ(pg.Start(), "");
  EXPECT_EQ(app::SyncSpool(other).waiting, 0u);
  EXPECT_EQ(app::SpoolCount(), 1u);  // "mine" still waits for its own history
  std::vector<std::string> ids;
  for (const app::HistoryRecord& r : app::QueryHistory(other, {})) ids.push_back(r.id);
  EXPECT_EQ(ids, std::vector<std::string>{"theirs"});
  EXPECT_EQ(app::SyncSpool(settings).waiting, 0u);
  EXPECT_EQ(app::SpoolCount(), 0u);
  EXPECT_EQ(Sql({"SELECT string_agg(id, ',') FROM flashes"}).toString(), "mine");
}

// A spool an older fwmanager wrote keeps no destination: its records go to the history the
// settings name, as they did then.
TEST_F(PgHistoryTest, AnOldSpoolsRecordsGoToTheHistoryTheSettingsName) {
  app::OpenSqliteHistory(app::HistorySpoolPath())->Record(Sample("old", "2024-07-03T08:00:00.000Z"));
  EXPECT_EQ(app::SpoolCount(), 1u);
  EXPECT_EQ(app::SyncSpool(settings).waiting, 0u);
  EXPECT_EQ(app::SpoolCount(), 0u);
  EXPECT_EQ(Sql({"SELECT string_agg(id, ',') FROM flashes"}).toString(), "old");
}

// A refusal that waiting will not end says so and names what to change, on one line.
TEST_F(PgHistoryTest, ARefusalNamesTheGrantOrSettingThatEndsIt) {
  ASSERT_TRUE(app::RecordFlash(settings, Sample("a", "2024-07-03T08:00:00.000Z"), warnings));
  Sql({"CREATE ROLE reader LOGIN", "GRANT SELECT ON flashes TO reader",
       "GRANT SELECT ON fwmanager_schema TO reader", "CREATE DATABASE empty", "CREATE ROLE stranger LOGIN",
       "REVOKE CREATE ON SCHEMA public FROM PUBLIC"});
  struct Case {
    std::string uri;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {pg.Uri("reader"),
       "permission denied for table flashes (waiting will not help): grant INSERT, SELECT on flashes to "
       "reader"},
      {pg.Uri("ghost"), "role \"ghost\" does not exist (waiting will not help): create the role ghost"},
      {pg.Uri("stranger", "empty"),
       "permission denied for schema public (waiting will not help): the table flashes is missing and "
       "stranger may "
       "not create it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    settings.historyUrl = c.uri;
    warnings.lines.clear();
    app::RecordFlash(settings, Sample("", ""), warnings);
    ASSERT_EQ(warnings.lines.size(), 1u);
    const std::string& line = warnings.lines[0];
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    for (const char* glued : {"\\n", "\n", "(42501)", "ERROR:", "FATAL:", "QPSQL"})
      EXPECT_EQ(line.find(glued), std::string::npos) << glued << " in " << line;
  }
}

// A server that refuses the login, or TLS that cannot be set up, is a refusal: the record
// spools as for a server that is down, and the spool's line names the refusal and what ends it
// (the password file's line, the CA file). The TLS server proves itself with its own CA first.
TEST(PgRefusal, TheRecordSpoolsAndTheLineNamesTheRefusalAndItsRemedy) {
  testsupport::PgServer pg(testsupport::PgServer::Listen::Tls);
  if (!pg.Problem().empty()) GTEST_SKIP() << "no PostgreSQL here: " << pg.Problem();
  TempDir dir;
  testsupport::ScopedEnv state("XDG_STATE_HOME", (dir.path / "state").string());
  testsupport::ScopedEnv passwords("PGPASSFILE", (dir.path / "pgpass").string());
  app::Settings settings;
  settings.file = dir.path / "fwmanager.ini";
  fwm::VectorLogSink warnings;

  settings.historyUrl = pg.TcpUri("postgres", "sslmode=verify-full&sslrootcert=" + pg.CertFile().string());
  ASSERT_TRUE(app::RecordFlash(settings, Sample("trusted", "2024-07-03T08:00:00.000Z"), warnings));
  ASSERT_EQ(app::SpoolCount(), 0u) << (warnings.lines.empty() ? "" : warnings.lines.back());
  {
    // A role that must give its password, and a role that was given nothing on the table.
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "pg-refusal");
    db.setHostName(QString::fromStdString(pg.SocketDir().string()));
    db.setPort(pg.Port());
    db.setUserName("postgres");
    db.setDatabaseName("postgres");
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("CREATE ROLE keyholder LOGIN PASSWORD 'Opensesame1'"));
    ASSERT_TRUE(q.exec("CREATE ROLE clerk LOGIN"));
  }
  QSqlDatabase::removeDatabase("pg-refusal");

  const std::string missingCa = (dir.path / "missing-ca.crt").string();
  const std::string otherCa = testsupport::MakeSelfSignedCert(dir.path, "other", "127.0.0.1").certFile;
  struct Case {
    const char* name;
    std::string uri;
    std::string said;
    std::string remedy;
  };
  const std::vector<Case> cases = {
      {"NoPassword", pg.Uri("keyholder"), "fe_sendauth: no password supplied",
       "add the line " + pg.SocketDir().string() + ":" + std::to_string(pg.Port()) +
           ":postgres:keyholder:<password> to " + (dir.path / "pgpass").string() +
           " (the file PGPASSFILE names; mode 0600)"},
      {"WrongPassword",
       "postgresql://keyholder:Wr0ngPass@/postgres?host=" + pg.SocketDir().string() +
           "&port=" + std::to_string(pg.Port()),
       "password authentication failed for user \"keyholder\"",
       "check the user in the setting History and its password: its line in ~/.pgpass (or the file "
       "PGPASSFILE names), or the URI's"},
      {"MissingCaFile", pg.TcpUri("postgres", "sslmode=verify-full&sslrootcert=" + missingCa),
       "root certificate file \"" + missingCa + "\" does not exist",
       "put the certificate of the authority that signed the server's at " + missingCa +
           ", or name that file with sslrootcert= in the URI in History"},
      {"AnotherAuthority", pg.TcpUri("postgres", "sslmode=verify-ca&sslrootcert=" + otherCa),
       "certificate verify failed", "name the one that signed it with sslrootcert= in the URI in History"},
      {"NoGrant", pg.Uri("clerk"), "permission denied for table fwmanager_schema",
       "grant SELECT on fwmanager_schema to clerk"},
  };
  size_t spooled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.historyUrl = c.uri;
    warnings.lines.clear();
    EXPECT_EQ(app::RecordFlash(settings, Sample(c.name, "2024-07-03T08:01:00.000Z"), warnings), c.name);
    EXPECT_EQ(app::SpoolCount(), ++spooled);
    ASSERT_EQ(warnings.lines.size(), 1u);
    const std::string& line = warnings.lines[0];
    EXPECT_EQ(line.rfind("History spooled: ", 0), 0u) << line;
    EXPECT_NE(line.find(" for the server (the history " + app::ScrubPgUri(c.uri) + ": "), std::string::npos)
        << line;
    EXPECT_NE(line.find(c.said), std::string::npos) << line;
    EXPECT_NE(line.find(" (waiting will not help): "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(c.remedy + ")")) << line;
    EXPECT_EQ(line.find("Wr0ngPass"), std::string::npos) << line;
  }
}

// The parts of a URI that hold a secret never reach a message, parsable or not.
TEST(PgUri, SecretsAreMaskedInEveryText) {
  const std::string secret = "S3cret";
  struct Case {
    std::string uri;
    std::string shown;  // ScrubPgUri's text
  };
  const std::vector<Case> cases = {
      {"postgresql://station:p%40ss-S3cret@[::1", "postgresql://station@[::1"},
      {"postgresql://station:Leak7%zz-S3cret@db/line", "postgresql://station@db/line"},
      {"postgresql://station@db/line?sslmode=require&sslpassword=S3cret",
       "postgresql://station@db/line?sslmode=require&sslpassword=***"},
      {"postgresql://station@db/line?password=S3cret&sslpassword=S3cret&port=x",
       "postgresql://station@db/line?password=***&sslpassword=***&port=x"},
      {"postgresql://station@db/line?pass%77ord=S3cret", "postgresql://station@db/line?pass%77ord=***"},
      {"postgres://station:pa?ss-S3cret@db/line", "postgres://station@db/line"},
      {"postgresql://db:5432/line", "postgresql://db:5432/line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(app::ScrubPgUri(c.uri), c.shown);
    const std::string problem = app::PgUriProblem(c.uri);
    EXPECT_EQ(problem.find(secret), std::string::npos) << problem;
    EXPECT_EQ(app::MaskPgSecrets("at " + c.uri, c.uri).find(secret), std::string::npos);
  }
  EXPECT_EQ(app::MaskPgSecrets("said p@ss-S3cret", cases[0].uri), "said ***");
  EXPECT_EQ(app::UrlPassword("https://user:pw@server/fw/"), "pw");
  EXPECT_EQ(app::UrlPassword("https://server/fw/"), "");
}

// A server that let the client in and then never answers (or never answers the login): the
// record goes to the spool once the client's deadline has passed, whatever connect_timeout says.
struct SilentCase {
  const char* name;
  testsupport::SilentPgServer::Silent silent;
  const char* query;
  const char* cause;
};

class SilentServer : public ::testing::TestWithParam<SilentCase> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_STATE_HOME")) oldState_ = old;
    ::setenv("XDG_STATE_HOME", (dir.path / "state").c_str(), 1);
    settings.file = dir.path / "fwmanager.ini";
  }
  void TearDown() override {
    if (oldState_)
      ::setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }
  // RecordFlash on a thread of its own; true when it ended. The bound only keeps a broken build
  // from holding the suite: stopping the server ends a client's wait, so the test then fails.
  bool Record(testsupport::SilentPgServer& server, const std::function<void()>& meanwhile = {}) {
    std::future<std::optional<std::string>> recorded = std::async(std::launch::async, [&] {
      return app::RecordFlash(settings, Sample("s1", "2024-07-03T08:00:00.000Z"), warnings);
    });
    if (meanwhile) meanwhile();
    const bool ended = recorded.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    server.Stop();
    id = recorded.get();
    return ended;
  }

  TempDir dir;
  app::Settings settings;
  fwm::VectorLogSink warnings;
  std::optional<std::string> id;

 private:
  std::optional<std::string> oldState_;
};

TEST_P(SilentServer, TheRecordSpoolsOnceTheDeadlinePassed) {
  testsupport::SilentPgServer server(GetParam().silent);
  ASSERT_NE(server.Port(), 0);
  settings.historyUrl = server.Uri(GetParam().query);
  ASSERT_TRUE(Record(server)) << "the record waited for a silent server";
  EXPECT_EQ(id, "s1");
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_EQ(warnings.lines[0].rfind("History spooled: 1 record waits for the server (", 0), 0u)
      << warnings.lines[0];
  // At login libpq's own connect timeout and the client's deadline are both 5 s: either may end
  // the wait first, and both bound it.
  const bool atLogin = GetParam().silent == testsupport::SilentPgServer::Silent::AtLogin;
  EXPECT_TRUE(warnings.lines[0].find(GetParam().cause) != std::string::npos ||
              (atLogin && warnings.lines[0].find("timeout expired") != std::string::npos))
      << warnings.lines[0];
  EXPECT_EQ(app::SpoolCount(), 1u);
  if (GetParam().silent == testsupport::SilentPgServer::Silent::AfterLogin) {
    EXPECT_GE(server.Logins(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SilentServer,
    ::testing::Values(SilentCase{"AfterLogin", testsupport::SilentPgServer::Silent::AfterLogin, "",
                                 "the server did not answer within 5 s"},
                      SilentCase{"AfterLoginConnectTimeoutZero",
                                 testsupport::SilentPgServer::Silent::AfterLogin, "&connect_timeout=0",
                                 "the server did not answer within 5 s"},
                      SilentCase{"AtLoginConnectTimeoutZero", testsupport::SilentPgServer::Silent::AtLogin,
                                 "&connect_timeout=0", "the server did not answer within 5 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGINT and SIGTERM call InterruptPgTalks (the command line's handler): the wait ends then,
// not at the deadline, and the record still spools.
TEST_F(SilentServer, AnInterruptEndsTheWaitAtOnce) {
  testsupport::SilentPgServer server(testsupport::SilentPgServer::Silent::AfterLogin);
  ASSERT_NE(server.Port(), 0);
  settings.historyUrl = server.Uri();
  ASSERT_TRUE(Record(server, [&] {
    // Once the client's first request has reached the server, it waits for an answer.
    while (server.Requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app::InterruptPgTalks();
  }));
  EXPECT_TRUE(app::PgTalksInterrupted());
  app::ResumePgTalks();
  EXPECT_EQ(id, "s1");
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_NE(warnings.lines[0].find("(the history postgresql://station@127.0.0.1:"), std::string::npos)
      << warnings.lines[0];
  EXPECT_NE(warnings.lines[0].find("interrupted by a signal while waiting for the server"), std::string::npos)
      << warnings.lines[0];
  EXPECT_EQ(app::SpoolCount(), 1u);
}

}  // namespace
