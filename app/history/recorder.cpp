#include "app/history/recorder.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/history/history_sql.h"
#include "app/paths.h"

namespace app {

namespace {

// After an attempt the server did not take, the sender tries again after 1 s, then twice as
// long each time up to half a minute: soon enough that a line's server back from a restart
// gets its records within the shift's minute, seldom enough that a server that is down costs
// nothing. A new record makes it try at once.
constexpr std::chrono::milliseconds FIRST_RETRY{1000};
constexpr std::chrono::milliseconds LAST_RETRY{30000};

// A history file (or the spool) another connection held past SQLite's busy wait, or that
// SQLite gave up on at once while another connection set the file up or checkpointed it: the
// writer tries the record again after 50 ms, then twice as long each time up to 1 s, for half
// a minute in all. It runs on a thread of its own, so the wait holds no board.
constexpr std::chrono::milliseconds FIRST_BUSY_PAUSE{50};
constexpr std::chrono::milliseconds LAST_BUSY_PAUSE{1000};
constexpr std::chrono::milliseconds BUSY_RETRIES_FOR{30000};

}  // namespace

struct Recorder::Shared {
  struct Job {
    HistoryRecord record;
    QPointer<QObject> context;
    Done done;
  };

  Settings settings;
  int sqliteBusyMs = SQLITE_BUSY_MS;
  // Held from counting the spool to publishing the count, so that the writer's count and the
  // sender's are published in the order they were taken: the last one said is the newest.
  std::mutex countM;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> queue;
  bool writing = false;
  bool stop = false;    // the threads end once their work is done
  bool closed = false;  // nobody is told any more: the contexts may be gone
  // The sender: attempts asked for and made, and what it last saw.
  uint64_t asked = 0;
  uint64_t tried = 0;
  size_t busyRetries = 0;
  SpoolNews state;
  QPointer<QObject> newsContext;
  News news;

  bool Idle() const { return queue.empty() && !writing && tried >= asked; }

  // Runs `call` on context's thread; m is held, so a Recorder being destroyed (which takes m
  // to close) cannot see its context go in between.
  template <typename Call>
  void Tell(const QPointer<QObject>& context, Call call) {
    if (closed || context.isNull()) return;
    QMetaObject::invokeMethod(context.data(), std::move(call), Qt::QueuedConnection);
  }

  Recorded Write(const HistoryRecord& record, std::unique_ptr<HistoryStore>& sqlite,
                 std::unique_ptr<SpoolingStore>& spooling);
  Recorded WriteOnce(const HistoryRecord& record, std::unique_ptr<HistoryStore>& sqlite,
                     std::unique_ptr<SpoolingStore>& spooling);
  static Recorded Problem(const std::exception& e);
  // Counts what waits for this history in the spool now, and makes it the state; false when
  // the spool could not be counted.
  bool Publish(SpoolingStore& store);
  void RunWriter();
  void RunSender();
};

Recorded Recorder::Shared::Write(const HistoryRecord& record, std::unique_ptr<HistoryStore>& sqlite,
                                 std::unique_ptr<SpoolingStore>& spooling) {
  const auto giveUp = std::chrono::steady_clock::now() + BUSY_RETRIES_FOR;
  std::chrono::milliseconds pause = FIRST_BUSY_PAUSE;
  for (;;) {
    try {
      return WriteOnce(record, sqlite, spooling);
    } catch (const HistoryError& e) {
      sqlite.reset();  // opened again for the next attempt or record
      if (!e.Busy() || std::chrono::steady_clock::now() + pause > giveUp) return Problem(e);
      {
        std::lock_guard lock(m);
        ++busyRetries;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, LAST_BUSY_PAUSE);
    } catch (const std::exception& e) {
      sqlite.reset();
      return Problem(e);
    }
  }
}

Recorded Recorder::Shared::Problem(const std::exception& e) {
  Recorded done;
  done.problem = fwm::MessageLine(e.what());
  return done;
}

// One attempt; throws what the store threw.
Recorded Recorder::Shared::WriteOnce(const HistoryRecord& record, std::unique_ptr<HistoryStore>& sqlite,
                                     std::unique_ptr<SpoolingStore>& spooling) {
  Recorded done;
  if (settings.PostgresHistory()) {
    if (!spooling) spooling = std::make_unique<SpoolingStore>(settings.historyUrl);
    try {
      spooling->Spool(record);
      done.spooled = true;
    } catch (const HistoryError&) {
      // A spool that cannot be written: straight to the server, within its timeouts.
      done.notices = spooling->TakeNotices();
      done.spooled = spooling->Store(record).Spooled();
    }
    const std::vector<std::string> more = spooling->TakeNotices();
    done.notices.insert(done.notices.end(), more.begin(), more.end());
    done.notes = spooling->TakeNews();
    if (done.spooled) Publish(*spooling);
  } else {
    const std::optional<Located> where = LocateHistory(settings);
    if (!where) return done;
    if (!sqlite) sqlite = OpenSqliteHistory(where->path, sqliteBusyMs);
    sqlite->Record(record);
    done.notes = sqlite->TakeNews();
  }
  done.id = record.id;
  return done;
}

bool Recorder::Shared::Publish(SpoolingStore& store) {
  std::lock_guard counting(countM);
  size_t waiting = 0;
  try {
    waiting = store.Waiting();
  } catch (const HistoryError&) {
    return false;
  }
  std::lock_guard lock(m);
  state.waiting = waiting;
  if (waiting == 0) state.cause.clear();
  return true;
}

void Recorder::Shared::RunWriter() {
  // The stores belong to this thread: a Qt SQL connection is used where it was opened.
  std::unique_ptr<HistoryStore> sqlite;
  std::unique_ptr<SpoolingStore> spooling;
  std::unique_lock lock(m);
  for (;;) {
    cv.wait(lock, [&] { return stop || !queue.empty(); });
    if (queue.empty()) break;
    Job job = std::move(queue.front());
    queue.pop_front();
    writing = true;
    lock.unlock();
    const Recorded done = Write(job.record, sqlite, spooling);
    lock.lock();
    writing = false;
    if (done.spooled) ++asked;
    Tell(job.context, [call = std::move(job.done), done] { call(done); });
    cv.notify_all();
  }
}

void Recorder::Shared::RunSender() {
  SpoolingStore store(settings.historyUrl);
  std::chrono::milliseconds retry = FIRST_RETRY;
  std::unique_lock lock(m);
  for (;;) {
    const bool failing = !state.cause.empty() && state.waiting > 0;
    const auto wake = [&] { return stop || asked > tried; };
    if (failing)
      cv.wait_for(lock, retry, wake);
    else
      cv.wait(lock, wake);
    if (stop) break;
    const uint64_t target = asked;
    const size_t before = state.waiting;
    lock.unlock();
    SpoolState left;
    bool counted = false;
    try {
      left = store.Send();
      counted = Publish(store);
    } catch (const HistoryError& e) {
      left = {std::max<size_t>(before, 1), fwm::MessageLine(e.what())};
    }
    std::vector<std::string> notices = store.TakeNotices();
    std::vector<std::string> notes = store.TakeNews();
    lock.lock();
    tried = std::max(tried, target);
    if (!counted) state.waiting = left.waiting;
    const bool said = before > 0 || state.waiting > 0 || !notices.empty() || !notes.empty();
    state.cause = state.waiting > 0 ? left.cause : std::string();
    retry = state.waiting > 0 && !left.cause.empty() ? std::min(retry * 2, LAST_RETRY) : FIRST_RETRY;
    if (said && news) {
      SpoolNews now = state;
      now.notices = std::move(notices);
      now.notes = std::move(notes);
      Tell(newsContext, [call = news, now = std::move(now)] { call(now); });
    }
    cv.notify_all();
  }
}

Recorder::Recorder(const Settings& settings, int sqliteBusyMs) : shared_(std::make_shared<Shared>()) {
  shared_->settings = settings;
  shared_->sqliteBusyMs = sqliteBusyMs;
  writer_ = std::thread([shared = shared_] { shared->RunWriter(); });
  if (settings.PostgresHistory()) {
    shared_->asked = 1;  // what an earlier run left
    sender_ = std::thread([shared = shared_] { shared->RunSender(); });
  }
}

Recorder::~Recorder() {
  Wait(FLUSH_WAIT);
  bool idle = false;
  {
    std::lock_guard lock(shared_->m);
    shared_->stop = true;
    shared_->closed = true;
    shared_->news = nullptr;
    idle = shared_->Idle();
  }
  shared_->cv.notify_all();
  // A store still waiting past the flush must not hold the process: its thread owns what it
  // uses (shared_) and ends once the store answers or the process goes.
  for (std::thread* t : {&writer_, &sender_}) {
    if (!t->joinable()) continue;
    if (idle)
      t->join();
    else
      t->detach();
  }
}

void Recorder::Record(HistoryRecord record, QObject* context, Done done) {
  record = CompleteRecord(shared_->settings, std::move(record));
  {
    std::lock_guard lock(shared_->m);
    shared_->queue.push_back({std::move(record), context, std::move(done)});
  }
  shared_->cv.notify_all();
}

void Recorder::OnNews(QObject* context, News news) {
  std::lock_guard lock(shared_->m);
  shared_->newsContext = context;
  shared_->news = std::move(news);
}

void Recorder::Sync() {
  if (!sender_.joinable()) return;
  {
    std::lock_guard lock(shared_->m);
    ++shared_->asked;
  }
  shared_->cv.notify_all();
}

bool Recorder::Wait(std::chrono::milliseconds wait) {
  std::unique_lock lock(shared_->m);
  return shared_->cv.wait_for(lock, wait, [&] { return shared_->Idle(); });
}

size_t Recorder::BusyRetries() const {
  std::lock_guard lock(shared_->m);
  return shared_->busyRetries;
}

SpoolNews Recorder::State() const {
  std::lock_guard lock(shared_->m);
  return shared_->state;
}

}  // namespace app
