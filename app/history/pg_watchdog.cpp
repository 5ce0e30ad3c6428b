#include "app/history/pg_watchdog.h"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <QSqlDriver>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <chrono>

namespace app {

namespace {

std::atomic<unsigned> g_interrupts{0};
std::atomic<bool> g_stopping{false};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "InterruptPgTalks runs in a signal handler");

// How often an armed watchdog looks for a signal: a handler cannot notify a condition variable.
constexpr std::chrono::milliseconds SIGNAL_POLL{50};

// The driver's libpq connection; null until PQconnectdb has returned inside open(). That
// pointer is written once, before the first query of open(), the first wait a cut can end;
// the login before it is bounded by connect_timeout, which Configure always sets.
PGconn* Connection(QSqlDriver* driver) {
  const QVariant handle = driver->handle();
  // The driver declares the type as PGconn*; Qt names it by the struct behind that typedef.
  if (!handle.isValid() ||
      (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
    return nullptr;
  return *static_cast<PGconn* const*>(handle.constData());
}

}  // namespace

void InterruptPgTalks() noexcept {
  g_stopping.store(true, std::memory_order_relaxed);
  g_interrupts.fetch_add(1, std::memory_order_relaxed);
}

bool PgTalksInterrupted() noexcept {
  return g_stopping.load(std::memory_order_relaxed);
}

void ResumePgTalks() noexcept {
  g_stopping.store(false, std::memory_order_relaxed);
}

PgWatchdog::PgWatchdog(QSqlDriver* driver, std::chrono::milliseconds limit)
    : driver_(driver), limit_(limit), thread_([this] { Watch(); }) {}

PgWatchdog::~PgWatchdog() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PgWatchdog::Arm() {
  {
    const std::lock_guard lock(mutex_);
    if (depth_++ == 0) interruptsAtArm_ = g_interrupts.load(std::memory_order_relaxed);
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }
  wake_.notify_all();
}

void PgWatchdog::Disarm() {
  const std::lock_guard lock(mutex_);
  if (depth_ > 0) --depth_;
}

PgWatchdog::Cut PgWatchdog::WhyCut() const {
  const std::lock_guard lock(mutex_);
  return cut_;
}

bool PgWatchdog::CutNow() {
  PGconn* conn = Connection(driver_);
  if (conn == nullptr) return false;
  const int fd = PQsocket(conn);
  if (fd < 0) return false;
  // shutdown, not close: the descriptor stays libpq's, so no other file can take its number;
  // libpq's poll sees the end of the stream and its call returns an error.
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

void PgWatchdog::Watch() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (depth_ == 0 || cut_ != Cut::None) {
      wake_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool interrupted =
        g_interrupts.load(std::memory_order_relaxed) != interruptsAtArm_ || PgTalksInterrupted();
    if ((interrupted || now >= deadline_) && CutNow()) {
      cut_ = interrupted ? Cut::Interrupted : Cut::Late;
      continue;
    }
    // Past the deadline with no connection yet: the login is still under way; look again soon.
    wake_.wait_until(lock, deadline_ > now ? std::min(deadline_, now + SIGNAL_POLL) : now + SIGNAL_POLL);
  }
}

}  // namespace app
