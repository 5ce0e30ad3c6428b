// The history is written off the thread that pumps boards: an SQLite history another
// connection holds while a board is flashed neither fails the flash nor loses its record, and
// a process that exits waits for what it queued.
#include "app/history/recorder.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/history/history.h"
#include "app/history/history_open.h"
#include "app/history/history_sql.h"
#include "app/line/job_record.h"
#include "app/paths.h"
#include "sim_flash.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;

// Holds the write lock of an SQLite file on a connection of its own, as another fwmanager
// recording at that moment would, until Release.
class SqliteWriteLock {
 public:
  explicit SqliteWriteLock(const fs::path& file) {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "lock-holder");
    db.setDatabaseName(QString::fromStdString(file.string()));
    EXPECT_TRUE(db.open());
    EXPECT_TRUE(QSqlQuery(db).exec("BEGIN IMMEDIATE"));
  }
  ~SqliteWriteLock() { Release(); }
  void Release() {
    if (released_) return;
    released_ = true;
    {
      QSqlDatabase db = QSqlDatabase::database("lock-holder");
      EXPECT_TRUE(QSqlQuery(db).exec("COMMIT"));
      db.close();
    }
    QSqlDatabase::removeDatabase("lock-holder");
  }

 private:
  bool released_ = false;
};

// The same lock held on a thread of its own, as another process's would be, from construction
// until Release (or the end).
class LockElsewhere {
 public:
  explicit LockElsewhere(const fs::path& file) {
    holder_ = std::thread([this, file] {
      SqliteWriteLock lock(file);
      std::unique_lock l(m_);
      locked_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return release_; });
    });
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return locked_; });
  }
  ~LockElsewhere() { Release(); }
  void Release() {
    {
      std::lock_guard l(m_);
      release_ = true;
    }
    cv_.notify_all();
    if (holder_.joinable()) holder_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool locked_ = false, release_ = false;
  std::thread holder_;
};

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() : settings(testsupport::SimSettings(dir.path)) {
    settings.historyFile = History();
    app::OpenSqliteHistory(History());  // the table exists before another connection locks it
  }
  fs::path History() const { return dir.path / "history.sqlite"; }
  std::vector<app::HistoryRecord> Rows() const { return app::OpenSqliteHistory(History())->Query({}); }

  TempDir dir;
  app::Settings settings;
};

// The lock is held for the whole flash and let go only once the pump has ended: a record
// written on the pumping thread waited out the busy timeout there and was lost.
TEST_F(RecorderTest, AFlashEndsDoneWhileTheHistoryIsLockedAndIsRecordedOnceAfter) {
  SqliteWriteLock lock(History());
  const testsupport::SimFlashRun run = testsupport::FlashSimFile(settings, dir.path, [&] { lock.Release(); });
  ASSERT_EQ(run.ends.size(), 1u);
  EXPECT_TRUE(run.ends[0].done) << run.ends[0].reason;
  ASSERT_TRUE(run.ends[0].record);
  EXPECT_EQ(run.ends[0].warning, std::nullopt);
  const std::vector<app::HistoryRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, *run.ends[0].record);
  EXPECT_EQ(rows[0].result, "done");
}

// seconds in milliseconds, in the history and in the end the JSON shows, for every face: the
// jobs measure it in nanoseconds.
TEST_F(RecorderTest, SecondsAreKeptInMilliseconds) {
  const testsupport::SimFlashRun run = testsupport::FlashSimFile(settings, dir.path);
  ASSERT_EQ(run.ends.size(), 1u);
  const double seconds = run.ends[0].seconds;
  EXPECT_EQ(seconds, std::round(seconds * 1000) / 1000);
  const std::vector<app::HistoryRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].seconds, seconds);
}

// A process that exits with a record still queued behind a held history: flushing (flash-file,
// flash-cpu) tells the end with its record; a recorder that simply goes (the window closing)
// still writes it.
enum class Exit { Flush, Destroy };

class RecorderExit : public RecorderTest, public ::testing::WithParamInterface<Exit> {};

TEST_P(RecorderExit, StoresTheRecordQueuedBehindAHeldHistory) {
  // The lock goes as the process begins to exit, so the record is written while the exit
  // waits for it.
  LockElsewhere lock(History());
  fwm::VectorLogSink lines;
  fwm::SystemClock clock;
  fwm::Log log(lines, clock);
  std::vector<app::BoardEnd> ends;
  {
    app::JobRecorder recorder(settings, log);
    recorder.SetObserver([&](const app::BoardEnd& end) { ends.push_back(end); });
    recorder.Begin("file", "image.bin", bootmon::Pace::Ready, false);
    app::BoardEnd end;
    end.port = "/dev/ttyACM0";
    end.done = true;
    recorder.End(end);
    lock.Release();
    if (GetParam() == Exit::Flush) {
      recorder.Flush();
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_TRUE(ends[0].record);
      EXPECT_EQ(recorder.Pending(), 0u);
    }
  }
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(lines.lines, std::vector<std::string>{});
}

// SQLite gives up on a file another connection holds after its busy wait, and at once while
// another connection sets the file up or checkpoints it: the record is tried again, not lost.
// The lock goes only once the writer has found the history busy.
TEST_F(RecorderTest, ARecordTheHistoryFindsBusyIsTriedAgainAndStoredOnce) {
  LockElsewhere lock(History());
  QObject context;
  std::optional<app::Recorded> recorded;
  {
    app::Recorder recorder(settings, 50);  // a short busy wait: the first attempt fails soon
    app::HistoryRecord record = app::CompleteRecord(settings, {});
    record.result = "done";
    recorder.Record(record, &context, [&](const app::Recorded& r) { recorded = r; });
    const bool retried = testsupport::WaitUntil([&] { return recorder.BusyRetries() > 0; });
    lock.Release();
    ASSERT_TRUE(retried);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return recorded.has_value(); }));
    EXPECT_EQ(recorded->problem, "");
    ASSERT_EQ(recorded->id, record.id);
  }
  const std::vector<app::HistoryRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, *recorded->id);
}

INSTANTIATE_TEST_SUITE_P(Exits, RecorderExit, ::testing::Values(Exit::Flush, Exit::Destroy),
                         [](const auto& info) { return info.param == Exit::Flush ? "Flush" : "Destroy"; });

}  // namespace
