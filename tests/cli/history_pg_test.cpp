// fwmanager history, paths and settings with a PostgreSQL history: a real server in a
// temporary folder (tests/support/pg_server.h), its spool, and a password that is never shown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/history.h"
#include "app/history_spool.h"
#include "cli/cli_fixture.h"
#include "support/pg_server.h"

namespace {

constexpr const char* kSecret = "Pw0rdS3cr3t";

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
    return "postgresql://postgres:" + std::string(kSecret) + "@/postgres?host=" + pg->SocketDir().string();
  }
  void ExpectNoSecret(const CliResult& r) {
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
  }

  std::optional<testsupport::PgServer> pg;

 private:
  std::optional<std::string> oldState_;
};

TEST_F(PgHistoryCommand, AnUnparsableUriIsABadSettingShownWithoutItsPassword) {
  for (const std::string& uri : {"postgresql://u:" + std::string(kSecret) + "@db/x?nosuchkey=1",
                                 "postgres://u:" + std::string(kSecret) + "@db:port/x",
                                 "postgresql://u:" + std::string(kSecret) + "@db/x?sslmode=require&%zz=1"}) {
    WriteSettings("History=" + uri + "\r\nLogFile=none\r\n");
    for (const char* sub : {"history", "paths"}) {
      const CliResult r = Run({sub});
      EXPECT_EQ(r.code, 2) << uri << " " << sub;
      EXPECT_NE(r.err.find("not a PostgreSQL connection URI"), std::string::npos) << r.err;
      ExpectNoSecret(r);
    }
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
      out.err.rfind("fwmanager: 1 records still wait for the server (the history postgresql://postgres@/", 0),
      0u)
      << out.err;
  ExpectNoSecret(out);
  out = Run({"history"});
  EXPECT_EQ(out.code, 1);
  ExpectNoSecret(out);
  out = Run({"paths"});
  EXPECT_EQ(out.code, 0);
  EXPECT_NE(out.out.find("history spool: " + app::HistorySpoolPath().string() +
                         " (1 records wait for the server)\n"),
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
  EXPECT_EQ(Run({"history", "--sync"}).code, 0);
  EXPECT_EQ(Lines(Run({"history", "--csv"}).out).size(), 2u);
}

}  // namespace
