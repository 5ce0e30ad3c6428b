#pragma once
// A client-side deadline for every exchange with the PostgreSQL server. No libpq parameter
// bounds a server that completed the login and then stays silent (connect_timeout ends with
// the login, statement_timeout needs a server that answers), and libpq waits for an answer
// with the signals' handlers unable to reach it. The watchdog therefore shuts the connection's
// socket down when an answer is late, or when SIGINT or SIGTERM came: libpq's wait then ends
// with an error at once, and the store reports why.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class QSqlDriver;

namespace app {

// How long the server may take to answer one request (the login included), in seconds.
inline constexpr int PG_ANSWER_SECONDS = 5;

// Asks every watchdog to cut the talk it guards now, and every talk after it until
// ResumePgTalks: a process told to stop no longer waits for the server (its records spool).
// Only atomic stores: safe in a signal handler, which is where the command line calls it.
void InterruptPgTalks() noexcept;
// Whether InterruptPgTalks came since the last ResumePgTalks.
bool PgTalksInterrupted() noexcept;
// The signals have been dealt with (the command line's handler is gone): talk again.
void ResumePgTalks() noexcept;

class PgWatchdog {
 public:
  enum class Cut { None, Late, Interrupted };

  // Watches the connection of `driver` (a QPSQL driver) on a thread of its own.
  PgWatchdog(QSqlDriver* driver, std::chrono::milliseconds limit);
  ~PgWatchdog();
  PgWatchdog(const PgWatchdog&) = delete;
  PgWatchdog& operator=(const PgWatchdog&) = delete;

  // A request goes out: its answer must come within the limit. Nested calls renew the deadline.
  void Arm();
  void Disarm();
  // Why the connection was cut (None: it was not); a cut connection stays dead.
  Cut WhyCut() const;
  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  void Watch();
  bool CutNow();  // true once the socket is shut down

  QSqlDriver* driver_;
  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int depth_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  unsigned interruptsAtArm_ = 0;
  Cut cut_ = Cut::None;
  bool stop_ = false;
  std::thread thread_;
};

// Arms a watchdog for the statements of its scope (none: nothing is watched).
class PgTalk {
 public:
  explicit PgTalk(PgWatchdog* dog) : dog_(dog) {
    if (dog_) dog_->Arm();
  }
  ~PgTalk() {
    if (dog_) dog_->Disarm();
  }
  PgTalk(const PgTalk&) = delete;
  PgTalk& operator=(const PgTalk&) = delete;

 private:
  PgWatchdog* dog_;
};

}  // namespace app
