// The history's files as files: a path that can never be a database is refused before anything
// opens it, a spool SQLite cannot read is set aside (never deleted) and made again, and every
// count of the spool is this history's, with the others apart.
#include "app/history/history_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_check.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/history/history_sql.h"
#include "app/line/job_record.h"
#include "app/settings.h"
#include "common/log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Nothing listens on port 1: every record stays in the spool.
constexpr const char* DOWN_URI = "postgresql://127.0.0.1:1/line?connect_timeout=2";
// The server and port equal DOWN_URI's and just the database differs, which is enough to make it
// another history in the spool.
constexpr const char* OTHER_URI = "postgresql://127.0.0.1:1/other?connect_timeout=2";

app::HistoryRecord Sample(int n) {
  app::HistoryRecord r;
  // The number is padded with zeros to the 12 digits of a UUID's last group: 7 gives
  // ...-000000000007 and 10 gives ...-000000000010. Equal numbers give equal ids.
  r.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
  r.timeUtc = "2026-12-18T08:00:00.000Z";
  r.station = "line-1";
  r.job = "cpu";
  r.version = "v1";
  r.pace = "ready";
  r.result = "done";
  r.toolVersion = "test";
  return r;
}

struct Outcome {
  // Stays -1 when the program ran out of time or crashed, so it matches none of the exit codes the
  // tests expect.
  int code = -1;
  std::string out;
  std::string err;
};

Outcome RunBinary(const QStringList& args) {
  QProcess p;
  // The child inherits this process's environment, including the XDG_STATE_HOME that SetUp
  // changed, so both work on the same spool. The display variables go, so that the run does not
  // depend on a desktop.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  p.setProcessEnvironment(env);
  p.start(FWM_BINARY, args);
  // A run that hangs, say on opening a FIFO, is killed after 60 seconds and waited for, so no
  // child outlives the test.
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
          p.readAllStandardError().toStdString()};
}

// State and settings live in a temporary folder, which keeps the user's own spool out of the
// tests. The calls made in this process use settings, while Run writes a settings file for the
// child.
class HistoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An optional tells a variable that was unset from one that was empty, so TearDown can put
    // back either.
    if (const char* old = std::getenv("XDG_STATE_HOME")) oldState_ = old;
    ::setenv("XDG_STATE_HOME", (dir.path / "state").c_str(), 1);
    settings.file = dir.path / "fwmanager.ini";
    settings.historyUrl = DOWN_URI;
  }
  void TearDown() override {
    if (oldState_)
      ::setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }
  Outcome Run(const std::string& history, const QStringList& args) {
    // The file is rewritten for each run. The history passed here reaches the child alone;
    // settings.historyUrl keeps DOWN_URI for the calls made in this process.
    WriteText(settings.file, "[Settings]\r\nDeviceBackend=sim\r\nHistory=" + history + "\r\n");
    return RunBinary(QStringList{"--settings", QString::fromStdString(settings.file.string())} + args);
  }

  TempDir dir;
  app::Settings settings;

 private:
  std::optional<std::string> oldState_;
};

// A node that is no database file: each is refused at once, by name, with what it is.
struct Node {
  const char* name;
  const char* says;
};
// The links are described by where they lead: one target is missing, two are devices. Opening such
// a path could block, or put a file or data in the wrong place, so the kind is checked first.
const Node NODES[] = {
    {"fifo", "is a FIFO, not a database file"},
    {"folder", "is a folder, not a database file"},
    {"dangling", "is a link to /nonexistent/history.sqlite, which does not exist"},
    {"to-null", "is a link to /dev/null, a character device, not a database file"},
    {"to-full", "is a link to /dev/full, a character device, not a database file"},
};

// Names the node after its kind, so several can share a folder. A name other than the four spelled
// out here becomes a link to /dev/full.
fs::path MakeNode(const fs::path& dir, const std::string& name) {
  fs::path p = dir / (name + ".sqlite");
  fs::create_directories(dir);
  if (name == "fifo") {
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
  } else if (name == "folder") {
    fs::create_directory(p);
  } else {
    const char* target = name == "dangling"  ? "/nonexistent/history.sqlite"
                         : name == "to-null" ? "/dev/null"
                                             : "/dev/full";
    fs::create_symlink(target, p);
  }
  return p;
}

TEST_F(HistoryFileTest, APathThatCanNeverBeADatabaseIsRefusedByEveryOpenAndByDoctor) {
  for (const Node& node : NODES) {
    SCOPED_TRACE(node.name);
    const fs::path p = MakeNode(dir.path / "nodes", node.name);
    // One sentence serves both ways of opening and the command line: "the history", the path, then
    // the node's own text.
    const std::string expected = "the history " + p.string() + " " + node.says;
    EXPECT_EQ(app::HistoryPathProblem(p), node.says);
    try {
      app::OpenSqliteHistory(p);
      ADD_FAILURE() << "opened";
    } catch (const app::HistoryError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    try {
      // Opening for reading must refuse in the same words as the open above.
      const app::SqliteHistoryStore store(p, 5000, app::SqliteHistoryStore::Access::Read);
      ADD_FAILURE() << "opened to read";
    } catch (const app::HistoryError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_EQ(app::ProbeSqliteHistory(p).refused, node.says);

    // The command line: one line, at once, and doctor fails that check. A FIFO would hold
    // every open forever.
    const Outcome history = Run(p.string(), {"history"});
    EXPECT_EQ(history.code, 1);
    EXPECT_EQ(history.err, "fwmanager: " + expected + "\n");
    const Outcome doctor = Run(p.string(), {"doctor"});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_NE(doctor.out.find(p.string() + " (History in " + settings.file.string() + ") " + node.says),
              std::string::npos)
        << doctor.out;
  }
  // Nothing was made in the place of any of them.
  EXPECT_FALSE(fs::exists("/nonexistent/history.sqlite"));
}

TEST_F(HistoryFileTest, ASpoolPathThatCanNeverBeASpoolIsRefused) {
  for (const Node& node : NODES) {
    SCOPED_TRACE(node.name);
    // The spool has one fixed path, so the node of the previous round must go before the next can
    // take its place.
    fs::remove_all(dir.path / "state");
    const fs::path made = MakeNode(dir.path / "state" / "fwmanager", node.name);
    // A rename moves a link itself and does not follow it, so each kind of node arrives unchanged
    // under the spool's name.
    fs::rename(made, app::HistorySpoolPath());
    std::string says = node.says;
    const std::string expected = "the history spool " + app::HistorySpoolPath().string() + " " + says;
    // Counting must fail as well: reporting zero waiting records would hide that the spool cannot
    // be used.
    EXPECT_THROW(app::CountSpool(settings), app::HistoryError);
    try {
      app::SpoolingStore(settings.historyUrl).Spool(Sample(1));
      ADD_FAILURE() << "spooled";
    } catch (const app::HistoryError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    // The history named here is a server, so it is the spool's path that doctor has to complain
    // about.
    const Outcome doctor = Run(DOWN_URI, {"doctor"});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_NE(doctor.out.find("history spool: " + app::HistorySpoolPath().string() + " " + says),
              std::string::npos)
        << doctor.out;
  }
}

// A spool SQLite cannot read: the next record sets it aside with what may be in it, and goes
// into a new one; nothing is deleted.
TEST_F(HistoryFileTest, ADamagedSpoolIsSetAsideAndANewOneTakesTheRecord) {
  const fs::path spool = app::HistorySpoolPath();
  const std::string old1 = Sample(7).id, old2 = Sample(8).id;
  // The first id stands in the text twice and the second once, yet the notice below speaks of 2
  // records: an id found again is not counted again.
  WriteText(spool, "not a database at all " + old1 + " x " + old2 + " " + old1 + std::string(4096, '\x17'));
  const std::string prefix = "the history spool " + spool.string() + " could not be read (";
  {
    // The block ends the store before the spool files are removed and damaged a second time.
    app::SpoolingStore store(settings.historyUrl);
    store.Spool(Sample(1));
    const std::vector<std::string> notices = store.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind(prefix, 0), 0u) << notices[0];
    EXPECT_NE(notices[0].find("; it was set aside as " + spool.string() + ".damaged-"), std::string::npos);
    EXPECT_NE(notices[0].find(", which may hold 2 records; a new spool was made"), std::string::npos);
    std::vector<fs::path> aside;
    for (const fs::directory_entry& e : fs::directory_iterator(spool.parent_path()))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // The old bytes must still be in the file set aside, so that its records could be recovered by
    // hand.
    EXPECT_NE(ReadText(aside[0]).find(old1), std::string::npos);
    EXPECT_EQ(app::CountSpool(settings).ours, 1u);
  }

  // `history` says the same in words.
  for (const char* part : {"", "-wal", "-shm"}) fs::remove(spool.string() + part);
  // This text holds no record id, so the count in the message drops to 0. The -wal and -shm files
  // went with the old spool, as SQLite would otherwise find them beside a file they do not belong
  // to.
  WriteText(spool, "damaged again");
  const Outcome history = Run(DOWN_URI, {"history"});
  EXPECT_NE(history.err.find("fwmanager: " + prefix), std::string::npos) << history.err;
  EXPECT_NE(history.err.find("which may hold 0 records; a new spool was made\n"), std::string::npos)
      << history.err;
}

TEST_F(HistoryFileTest, CountsAreThisHistorysWithTheOthersApart) {
  // Both stores write to the same spool file; what keeps their records apart is the history each
  // was made for.
  app::SpoolingStore ours(DOWN_URI), other(OTHER_URI);
  for (int n = 1; n <= 3; ++n) ours.Spool(Sample(n));
  other.Spool(Sample(10));
  other.Spool(Sample(11));
  const app::SpoolTally tally = app::CountSpool(settings);
  EXPECT_EQ(tally.ours, 3u);
  EXPECT_EQ(tally.others, 2u);
  // The store's own count leaves out the two records of the other history, as the tally does.
  EXPECT_EQ(ours.Waiting(), 3u);
  const std::string report = app::SpoolReport(settings);
  EXPECT_EQ(report, "history spool: " + app::HistorySpoolPath().string() +
                        " (3 records wait for the server; 2 records wait for other histories (" +
                        app::SpoolDestination(OTHER_URI) +
                        ": 2); `fwmanager history --sync` with History naming that server sends them)\n");
  const Outcome doctor = Run(DOWN_URI, {"doctor"});
  EXPECT_NE(doctor.out.find(": 3 records wait for the server"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("2 records wait for other histories"), std::string::npos) << doctor.out;
}

// A job that ends with records waiting says how many, once at its end, also when nothing was
// said before, and with the number that waits then.
TEST_F(HistoryFileTest, AJobEndsSayingHowManyRecordsWaitNow) {
  app::SpoolingStore(OTHER_URI).Spool(Sample(50));  // another history's: not counted
  std::vector<std::string> said;
  fwm::VectorLogSink sink;
  fwm::SystemClock clock;
  fwm::Log log(sink, clock);
  {
    // The recorder ends with this block, after Flush, so the list of lines is complete before it
    // is read.
    app::JobRecorder recorder(settings, log, [&](const std::string& line) { said.push_back(line); });
    recorder.Begin("cpu", "v1", bootmon::Pace::Ready, false);
    for (int n = 0; n < 3; ++n) {
      app::BoardEnd end;
      end.done = true;
      recorder.End(end);
    }
    recorder.Flush();
  }
  // The checks below take the last line, which an empty list does not have.
  ASSERT_FALSE(said.empty());
  // Four records lie in the spool, but the line says 3, as the one for OTHER_URI is left out.
  EXPECT_EQ(said.back().rfind("History spooled: 3 records wait for the server (", 0), 0u) << said.back();
  // No earlier line may equal the last, which shows that the closing count was said once.
  for (size_t i = 0; i + 1 < said.size(); ++i) EXPECT_NE(said[i], said.back());
}

}  // namespace
