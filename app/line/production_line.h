#pragma once
// The production line: the CPU firmware is prepared once, then every board that appears is
// flashed on its own port and pump, all on the one event loop. Each slot (a port path that
// comes and goes with its board, or a board the finder reports) goes armed -> flashing ->
// ended -> waiting for the board to go -> armed: a board left in its socket is never flashed
// twice. A board that fails stays a failure of its slot alone.
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history.h"
#include "app/line/board_end.h"
#include "app/line/flasher.h"
#include "app/line/job_record.h"
#include "app/settings.h"
#include "bootmon/board_finder.h"
#include "bootmon/outcome.h"
#include "common/image_buffer.h"
#include "firmware/flash_jobs.h"

namespace bootmon {
class WatchNotifier;
}  // namespace bootmon

namespace app {

// Where a slot stands, as the operator sees it.
enum class SlotState {
  Waiting,      // armed: waiting for a board
  Flashing,     // a board is being flashed (verified, when asked)
  RemoveBoard,  // its board ended (last tells how) and is still in the socket
  Held,         // another program holds the board's port: not flashed, waits for it to go
};

struct SlotStatus {
  std::string slot;   // the --slot path, else the port
  std::string place;  // what stays when boards come and go (a USB port path, a simulated
                      // board's number); the slot when nothing better is known
  SlotState state = SlotState::Waiting;
  std::string holder;            // Held: the program and pid that hold the port, when known
  bool overdue = false;          // RemoveBoard for unusually long: is the board still there?
  std::optional<BoardEnd> last;  // how the last board in this slot ended
};

// Where the station says what happens. Log lines of a board carry its port; the
// preparation's lines none.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // A log line: its stamp ("DD/MM/YYYY hh:nn ", empty for the monitor's raw bytes) and message
  // apart, so a face that keeps its own time (JSON events) takes the message alone.
  virtual void LogLine(const std::optional<std::string>& port, const std::string& stamp,
                       const std::string& message) = 0;
  virtual void Progress(const std::string& slot, int position, int maximum) = 0;
  // The line says its history warnings through Warning, so `warning` stays empty.
  virtual void BoardEnded(const BoardEnd& result) = 0;
  // What the operator must know though no board failed: "History not recorded: ...", a
  // station that cannot hear boards come.
  virtual void Warning(const std::string& line) = 0;
  // What the history says that is no warning: the table it was made with (MadeTableText).
  virtual void Note(const std::string& /*line*/) {}
  // A slot came, changed state or went (gone: its board went and the slot is forgotten).
  virtual void SlotChanged(const SlotStatus& /*status*/, bool /*gone*/) {}
  // The firmware could not be prepared (the reason is logged already); its failed end and
  // record follow through BoardEnded.
  virtual void NotPrepared(const bootmon::JobOutcome& /*failure*/) {}
};

struct LineOptions {
  std::vector<std::string> slots;  // port paths (--slot); empty: every board the finder reports
  std::optional<size_t> count;     // stop once this many boards have ended
  std::string version;             // the version name, for the history
  // A slot whose board ended this long ago and is still there says so once: a board that
  // seems never to go may be a new one taken for it.
  std::chrono::milliseconds overdueAfter = std::chrono::minutes(2);
};

class ProductionLine {
 public:
  // The seams' finder, clock, download waits and pump interval are used; the port is not.
  ProductionLine(const Settings& settings, LineOutput& output, Seams seams = {});
  ~ProductionLine();
  ProductionLine(const ProductionLine&) = delete;
  ProductionLine& operator=(const ProductionLine&) = delete;

  // Prepares the CPU firmware as the CPU job does. Nothing when ready; otherwise how it ended
  // (its reason already logged).
  std::optional<bootmon::JobOutcome> Prepare(firmware::CpuJobIO& io);
  // The preparation failed: it ends as every job does, in one failed board end with no port
  // (BoardEnded) and one history record that keeps the version asked for.
  // counted: the failure counts among the boards (Failed), as when the run ends with it; the
  // window, which offers Retry, shows it in its banner instead.
  void PreparationFailed(const bootmon::JobOutcome& ended, const std::string& version, bool counted = true);
  const fwm::ImageBuffer& Image() const { return image_; }
  // The prepared image's lower-case hex SHA-256; empty before Prepare succeeded.
  const std::string& ImageSha() const { return imageSha_; }

  // Starts serving boards (the first look happens at once).
  void Start(const LineOptions& options);
  // No board is started any more; the boards in progress finish.
  void Drain();
  // The boards in progress end now, failed with cause interrupted.
  void Abort();
  // Serving is over: the count was reached or Drain was called, and no board is in progress.
  bool Over() const;
  // Called once serving is over.
  void OnOver(std::function<void()> callback) { onOver_ = std::move(callback); }

  size_t Done() const { return done_; }
  size_t Failed() const { return failed_; }

 private:
  struct Slot;
  void Poll();
  void PollPaths();
  void PollFinder();
  bool WatchBoards();
  void WatchSlots();
  void OnSlotChanges(const std::vector<bootmon::BoardChange>& changes);
  void NoteSlotChanges(const std::vector<bootmon::BoardChange>& changes);
  void OnChanges(const std::vector<bootmon::BoardChange>& changes);
  void ForgetGone();
  void CheckOverdue();
  void SlotGone(Slot& slot);
  bool SameBoardServed(const Slot& slot, const std::string& identity) const;
  bool MayStart() const;
  void StartBoard(Slot& slot);
  void Hold(Slot& slot, const std::string& holder);
  void EndBoard(Slot& slot, bool ok, bootmon::FailCause cause, const std::string& reason);
  void Record(BoardEnd& result);
  void CheckOver();

  Settings settings_;
  LineOutput& output_;
  Seams seams_;
  std::unique_ptr<fwm::LogSink> mainSink_;
  fwm::SystemClock systemClock_;
  fwm::Log log_;
  std::unique_ptr<bootmon::BoardFinder> finder_;
  // The finder's watch on its boards, or with slots on their paths, when it has one.
  std::unique_ptr<bootmon::WatchNotifier> watch_;
  fwm::ImageBuffer image_;
  std::string imageSha_;
  LineOptions options_;
  bool bySlot_ = false;
  std::map<std::string, std::unique_ptr<Slot>> slots_;  // by slot name
  QTimer poll_;
  size_t started_ = 0, done_ = 0, failed_ = 0;
  bool draining_ = false;
  bool overSaid_ = false;
  std::function<void()> onOver_;
  std::unique_ptr<JobRecorder> recorder_;  // the history, on a thread of its own
};

}  // namespace app
