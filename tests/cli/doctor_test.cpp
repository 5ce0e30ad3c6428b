// fwmanager doctor: what this run uses, with the simulated module, a bad setting, an SQLite
// history and a real PostgreSQL server whose role may or may not write the history.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <string>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/history/history_sql.h"
#include "app/settings.h"
#include "cli/cli_fixture.h"
#include "support/pg_server.h"
#include "support/scoped_env.h"
#include "support/silent_pg_server.h"

namespace {

using testsupport::ScopedEnv;

std::vector<std::string> Problems(const std::string& out) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(out))
    if (line.rfind("PROBLEM: ", 0) == 0) found.push_back(line);
  return found;
}

bool HasLineStarting(const std::string& out, const std::string& start) {
  for (const std::string& line : Lines(out))
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

// The demo's kind of set-up: a server with a map, the simulated module, an SQLite history, a
// log file. No udev rules anywhere and ModemManager may run: neither matters to the simulator.
class DoctorSimTest : public ServerCliTest {
 protected:
  void SetUp() override {
    ServerCliTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(dir.path / "rules");
    std::filesystem::create_directories(Site() / "fw");
    WriteText(Site() / "fw" / "config_oem.ini", "[list]\r\nA1=a.bin\r\n\r\n[A1]\r\nVID=0x10\r\n");
  }
  std::string Settings(const std::string& more, const std::string& log = "logs/fw.log",
                       const std::string& phrase = "PassPhrase=server phrase") const {
    return "DeviceBackend=sim\r\nSimBusyMs=0\r\nSimBoards=2\r\nSimDumpDir=" + Dump().string() +
           "\r\nServerURL=" + server_->Url("/fw") + "\r\n" + phrase + "\r\nLogFile=" + log + "\r\n" + more;
  }
  ScopedEnv rules{"FWM_UDEV_RULES_DIRS", (dir.path / "rules").string()};
  ScopedEnv state{"XDG_STATE_HOME", (dir.path / "state").string()};
};

TEST_F(DoctorSimTest, NothingWrongWithTheSimulatedModuleExitsZero) {
  app::OpenSqliteHistory(dir.path / "h.sqlite");  // made by an earlier flash
  WriteSettings(Settings("History=h.sqlite\r\n"));
  const CliResult r = Run({"doctor"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Problems(r.out), std::vector<std::string>{}) << r.out;
  EXPECT_TRUE(HasLineStarting(r.out, "ok: device: DeviceBackend=sim, the simulated module with 2 boards"))
      << r.out;
  EXPECT_TRUE(HasLineStarting(r.out, "ok: simulated board 1: ")) << r.out;
  EXPECT_TRUE(HasLineStarting(r.out, "ok: simulated board 2: ")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "ok: history: " + (dir.path / "h.sqlite").string() + " (History in " +
                                 settingsFile.string() + "), writable, schema version " + std::to_string(1)))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "ok: log: " + (dir.path / "logs" / "fw.log").string() + " (LogFile in " +
                                 settingsFile.string() + "), writable"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "ok: pass phrase: set")) << r.out;
  EXPECT_EQ(r.out.find("server phrase"), std::string::npos);
}

TEST_F(DoctorSimTest, FilesThisUserCannotWriteAreProblems) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  std::filesystem::create_directories(dir.path / "closed");
  std::filesystem::permissions(dir.path / "closed",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  WriteSettings(Settings("History=closed/h.sqlite\r\n", "closed/fw.log"));
  const CliResult r = Run({"doctor"});
  std::filesystem::permissions(dir.path / "closed", std::filesystem::perms::owner_all);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(HasLineStarting(r.out, "PROBLEM: log: " + (dir.path / "closed" / "fw.log").string())) << r.out;
  EXPECT_TRUE(HasLineStarting(r.out, "PROBLEM: history: " + (dir.path / "closed" / "h.sqlite").string()))
      << r.out;
}

TEST_F(DoctorSimTest, AnUnreadablePassPhraseFileIsAProblem) {
  WriteSettings(Settings("History=none\r\n", "logs/fw.log", "PassPhraseFile=no-such-phrase"));
  const CliResult r = Run({"doctor"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(HasLineStarting(r.out, "PROBLEM: pass phrase: No firmware pass phrase: the PassPhraseFile " +
                                         (dir.path / "no-such-phrase").string()))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "--: history: none (History=none)")) << r.out;
}

// A bad value is one problem; the rest is checked as the file says, and nothing is reported
// that is not there (the file exists and names its server).
TEST_F(DoctorSimTest, ABadSettingIsOneProblemAndTheRestIsCheckedAsTheFileSays) {
  WriteSettings(Settings("History=none\r\nPace=slow\r\n"));
  const CliResult r = Run({"doctor"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(Problems(r.out),
            (std::vector<std::string>{"PROBLEM: settings: Bad setting in " + settingsFile.string() +
                                      ": Pace=slow (must be 50ms or ready)"}))
      << r.out;
  EXPECT_EQ(r.out.find("No settings file"), std::string::npos) << r.out;
  EXPECT_TRUE(HasLine(r.out, "ok: server: " + server_->Url("/fw/") + " answers")) << r.out;
  EXPECT_TRUE(HasLineStarting(r.out, "ok: device: DeviceBackend=sim")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "1 problem found.")) << r.out;
}

// A PostgreSQL history: the server answers, and the role may or may not write table flashes.
class DoctorPgTest : public CliFixture {
 protected:
  void SetUp() override {
    if (!pg.Problem().empty()) GTEST_SKIP() << "no PostgreSQL here: " << pg.Problem();
    // The table as a first station made it, and a role that was given nothing.
    app::Settings owner;
    owner.historyUrl = pg.Uri("postgres");
    app::HistoryRecord r;
    r.id = "00000000-0000-4000-8000-000000000001";
    r.job = "file";
    r.result = "done";
    app::OpenHistory(owner)->Record(r);
    Sql("CREATE ROLE clerk LOGIN");
  }
  void Sql(const QString& statement) {
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "doctor-pg");
      db.setHostName(QString::fromStdString(pg.SocketDir().string()));
      db.setUserName("postgres");
      db.setDatabaseName("postgres");
      ASSERT_TRUE(db.open());
      QSqlQuery q(db);
      EXPECT_TRUE(q.exec(statement)) << statement.toStdString();
    }
    QSqlDatabase::removeDatabase("doctor-pg");
  }
  CliResult Doctor(const std::string& uri) {
    WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nLogFile=none\r\nHistory=" + uri + "\r\n");
    return Run({"doctor"});
  }

  testsupport::PgServer pg;
  ScopedEnv state{"XDG_STATE_HOME", (dir.path / "state").string()};
};

TEST_F(DoctorPgTest, ARoleWithoutGrantsIsAProblemUntilItMayInsertAndSelect) {
  const std::string shown = pg.Uri("clerk");
  CliResult r = Doctor(shown);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(HasLine(r.out, "PROBLEM: history: " + shown +
                                 " answers, but this role may not INSERT and SELECT on table flashes"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "  fix: GRANT INSERT, SELECT ON flashes TO this role")) << r.out;

  Sql("GRANT SELECT ON flashes TO clerk");
  r = Doctor(shown);
  EXPECT_TRUE(HasLine(
      r.out, "PROBLEM: history: " + shown + " answers, but this role may not INSERT on table flashes"))
      << r.out;

  Sql("GRANT INSERT ON flashes TO clerk");
  r = Doctor(shown);
  EXPECT_TRUE(
      HasLine(r.out, "ok: history: " + shown + " answers; this role may INSERT and SELECT on table flashes"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "ok: history spool: " + app::HistorySpoolPath().string() + ", empty")) << r.out;
}

TEST_F(DoctorPgTest, AServerThatDoesNotAnswerIsAProblemWithoutItsPassword) {
  pg.Stop();
  const CliResult r = Doctor("postgresql://clerk:s3cret@/postgres?host=" + pg.SocketDir().string());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(HasLineStarting(r.out, "PROBLEM: history: postgresql://clerk@/postgres?host=" +
                                         pg.SocketDir().string() + " does not answer: "))
      << r.out;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.out;
}

// A server that answered with a refusal, or TLS that libpq itself refuses, is named for what it
// is, with the setting, file or grant that ends it; "does not answer" is only for a server that
// did not answer. The server listens on its socket and on TLS; one of its roles needs its
// password.
class DoctorPgRefusalTest : public CliFixture {
 protected:
  CliResult Doctor(const std::string& uri) {
    WriteSettings("DeviceBackend=sim\r\nSimBusyMs=0\r\nLogFile=none\r\nHistory=" + uri + "\r\n");
    return Run({"doctor"});
  }
  testsupport::PgServer pg{testsupport::PgServer::Listen::Tls};
  ScopedEnv state{"XDG_STATE_HOME", (dir.path / "state").string()};
  ScopedEnv passwords{"PGPASSFILE", (dir.path / "pgpass").string()};
};

TEST_F(DoctorPgRefusalTest, ARefusalNamesItsRemedyAndOnlyASilentServerDoesNotAnswer) {
  if (!pg.Problem().empty()) GTEST_SKIP() << "no PostgreSQL here: " << pg.Problem();
  testsupport::SilentPgServer silent(testsupport::SilentPgServer::Silent::AtLogin);
  ASSERT_NE(silent.Port(), 0);
  const std::string missingCa = (dir.path / "missing-ca.crt").string();
  const std::string port = std::to_string(pg.Port());
  struct Case {
    const char* name;
    std::string uri;
    std::string problem;  // the start of the PROBLEM line after "PROBLEM: history: <uri>"
    std::string said;     // a part of what the server or libpq said
    std::string fix;      // the whole fix line, "" when not checked
  };
  const std::vector<Case> cases = {
      {"NoPassword", pg.Uri(testsupport::PgServer::PASSWORD_ROLE),
       ": the server refuses the login: ", "fe_sendauth: no password supplied",
       "  fix: add the line " + pg.SocketDir().string() + ":" + port + ":postgres:keyholder:<password> to " +
           (dir.path / "pgpass").string() +
           " (the file PGPASSFILE names; mode 0600); records wait in the spool meanwhile"},
      {"MissingCaFile", pg.TcpUri("postgres", "sslmode=verify-full&sslrootcert=" + missingCa),
       ": the TLS connection cannot be made: ", "root certificate file \"" + missingCa + "\" does not exist",
       "  fix: put the certificate of the authority that signed the server's at " + missingCa +
           ", or name that file with sslrootcert= in the URI in History; records wait in the spool "
           "meanwhile"},
      {"Silent", silent.Uri(), " does not answer: ", "timeout expired",
       "  fix: check the server, the URI in History and the network; records wait in the spool meanwhile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = Doctor(c.uri);
    EXPECT_EQ(r.code, 1);
    const std::string head = "PROBLEM: history: " + c.uri + c.problem;
    EXPECT_TRUE(HasLineStarting(r.out, head)) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_TRUE(HasLine(r.out, c.fix)) << r.out;
    if (std::string(c.name) != "Silent") {
      EXPECT_EQ(r.out.find("does not answer"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
