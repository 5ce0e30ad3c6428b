#pragma once
// Writes the history on a thread of its own, so that a store that waits (an SQLite file
// another process holds, a PostgreSQL table locked or a server that does not answer) never
// holds the event loop that pumps boards. The pumping thread only queues a record; what became
// of it is handed back to the thread that asked, once it is durable: in the history, or in the
// spool in front of a PostgreSQL server, from which a second thread sends it on.
#include <QObject>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/history/history.h"
#include "app/settings.h"

namespace app {

// What became of one record.
struct Recorded {
  std::optional<std::string> id;     // nothing when none was written (History=none, or problem)
  std::string problem;               // why it was written nowhere; empty when it was written
  bool spooled = false;              // it is in the spool, to be sent to the server
  std::vector<std::string> notices;  // what was said about the spool meanwhile (SetAsideText)
  std::vector<std::string> notes;    // what is no warning: the history's table made (MadeTableText)
};

// What waits in the spool for the settings' PostgreSQL history, as last seen.
struct SpoolNews {
  size_t waiting = 0;
  std::string cause;                 // why the server did not take it; empty while no attempt failed
  std::vector<std::string> notices;  // what the sender said about the spool (SetAsideText)
  std::vector<std::string> notes;    // the server's table made (MadeTableText)
};

class Recorder {
 public:
  using Done = std::function<void(const Recorded&)>;
  using News = std::function<void(const SpoolNews&)>;

  // Long enough for SQLite's busy wait of 5 s, and for one attempt at a server within its
  // connect (2 s) and statement (5 s) timeouts.
  static constexpr std::chrono::milliseconds FLUSH_WAIT{8000};

  // How long SQLite waits for a file another connection holds, per attempt.
  static constexpr int SQLITE_BUSY_MS = 5000;

  // The writer thread starts at once; with a PostgreSQL history the sender too, and sends what
  // an earlier run left in the spool for it.
  explicit Recorder(const Settings& settings, int sqliteBusyMs = SQLITE_BUSY_MS);
  // Waits up to FLUSH_WAIT for what is queued (nobody is told any more), then stops. A thread
  // still held by a store after that is left to end on its own.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues the record (filled by CompleteRecord); `done` runs on context's thread once the
  // record is written or known to be written nowhere. Never waits for the store.
  void Record(HistoryRecord record, QObject* context, Done done);
  // Told on context's thread after each attempt of the sender while records wait, and once
  // when none waits any more.
  void OnNews(QObject* context, News news);
  // The sender tries at once (a job begins) rather than at its next retry.
  void Sync();
  // Blocks until every queued record is written and the sender has tried every record spooled
  // so far, or `wait` has passed; true when all of that happened.
  bool Wait(std::chrono::milliseconds wait);
  // The spool as the writer and the sender last saw it.
  SpoolNews State() const;
  // How often the writer found the history (or the spool) busy and tried a record again.
  size_t BusyRetries() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
  std::thread sender_;
};

}  // namespace app
