#pragma once
// The command pump: the queued entries to the boot monitor's port, one per 50 ms tick, or
// each as soon as the flash controller is ready for it (ready pace); then, when asked, a
// read-back of what the flash holds before "Done". What to wait for and what an answer means
// is the answer machine's; the pump keeps the port, the timers, the progress and the log.
#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bootmon/answer_machine.h"
#include "bootmon/boot_port.h"
#include "bootmon/builder.h"
#include "bootmon/pace.h"
#include "bootmon/programmer.h"
#include "bootmon/run_clock.h"
#include "common/image_buffer.h"
#include "common/log.h"

namespace bootmon {

class Pump : public QObject, public Programmer, private AnswerHost {
  Q_OBJECT
 public:
  // As long as one write may take: only a board that takes nothing at all trips it.
  static constexpr int DRAIN_TIMEOUT_MS = 30000;

  // Wires the port's received bytes into the log (OnPortData).
  Pump(BootPort& port, fwm::Log& log, QObject* parent = nullptr);
  // Unhooks the port, which may outlive the pump.
  ~Pump() override;

  // Builds the queue for the image (it is consumed), replaces the queue, sets the progress
  // maximum to the queue length, logs "Start flash programming" and starts the tick.
  // A job that hears the board (ready pace, verify, or SetReadIdentity) first reads the
  // chip's unique identifier and logs it; "Start flash programming" follows once it is read.
  // Throws (nothing queued) when the image cannot be programmed.
  void ProgramFlash(fwm::ImageBuffer image, int32_t securityBit) override;
  // The same from entries already built (nothing to verify against).
  void Start(std::vector<QueueEntry> queue);

  // One pump step: send the first entry, or finish the job when the queue is empty.
  // A failed write or a lost port ends the job: the rest is dropped, the reason logged,
  // the port closed and finished(false) emitted; no "Done" follows.
  void SendNext();

  // The port's received bytes: each chunk becomes one raw log line, exactly as it came,
  // unless the pump is waiting for an answer of the monitor (ready pace, verify).
  void OnPortData(const std::string& chunk);

  bool IsPumping() const { return running_; }
  const std::deque<QueueEntry>& Queue() const { return queue_; }
  int Position() const { return position_; }
  int Maximum() const { return maximum_; }
  void SetPosition(int position) override;
  void SetInterval(int ms);
  int Interval() const { return interval_; }
  // How long the end of a job waits for the port's queue to reach the board (tests shorten it).
  void SetDrainTimeout(int ms) { drainTimeoutMs_ = ms; }
  void SetPace(Pace pace) { pace_ = pace; }
  // Read the written flash back before "Done" (and GPNVM bit 1); a difference fails the job.
  void SetVerify(bool on) { verify_ = on; }
  bool Verify() const { return verify_; }
  void SetReadIdentity(bool on) override { readIdentity_ = on; }
  // Whether the next job reads the unique identifier before the queue.
  bool ReadsIdentity() const { return readIdentity_ || verify_ || pace_ == Pace::Ready; }
  const std::string& BoardId() const override { return boardId_; }
  BootPort& Port() override { return port_; }
  // The line that ended the last job early (empty after "Done" or before any job).
  const std::string& LastFailure() const { return lastFailure_; }
  // What ended the last job early (None after "Done" or before any job).
  FailCause LastCause() const { return lastCause_; }
  // Bytes of the queue the port took since the last job started.
  long long BytesSent() const { return bytesSent_; }
  // The size of the last job's image as queued (without the last page's zero padding); for
  // a queue started from entries, the bytes of its entries. What "<n> bytes in <t> s" counts.
  long long ImageBytes() const { return imageBytes_; }

 Q_SIGNALS:
  void progressChanged(int position, int maximum);
  // The pump ended a job: ok is false when a write failed, the port went away, the flash
  // controller reported an error or the read-back differed.
  void finished(bool ok);

 private:
  void OnTick() { SendNext(); }
  void OnBeat();
  // The run time in microseconds (run_clock.h): what the answer machine's deadlines count.
  int64_t Now() { return runClock_.Look(clock_.nsecsElapsed() / 1000); }
  void OnPortLost(const std::string& reason);
  void EndOfQueue();
  bool TakeLostReason();
  void Finish();

  // AnswerHost
  bool Send(const std::string& bytes) override;
  void StartAnswerLimit(int ms) override;
  void StopAnswerLimit() override { watchdog_.stop(); }
  void StartStatusDelay(int64_t us) override;
  void StopStatusDelay();
  void Resume() override;
  void ShowRaw(const std::string& bytes) override { log_.Raw(bytes); }
  void Fail(FailCause cause, const std::string& line) override;
  void Verified(size_t bytes) override;
  void Identified(const std::string& id) override;

  BootPort& port_;
  fwm::Log& log_;
  AnswerMachine answers_{*this};
  QTimer tick_;
  QTimer watchdog_;  // beats while an answer is awaited, to look at its limit
  // The wait before a page's first status read: a fraction of a page's time, which a timer
  // counting whole milliseconds cannot hit, so a timer descriptor of the system's.
  int statusDelayFd_ = -1;
  QSocketNotifier* statusDelay_ = nullptr;
  QElapsedTimer clock_;  // the steady time under the run time, from construction
  RunClock runClock_;
  int64_t answerDue_ = 0;  // the run time (us) by which the awaited answer must be whole
  int interval_ = 50;
  int drainTimeoutMs_ = DRAIN_TIMEOUT_MS;
  Pace pace_ = Pace::Tick50ms;
  bool verify_ = false;
  std::deque<QueueEntry> queue_;
  int position_ = 0;
  int maximum_ = 0;
  bool running_ = false;
  bool writing_ = false;
  std::optional<std::string> lostReason_;  // the port went away during the running write
  std::string lastFailure_;
  FailCause lastCause_ = FailCause::None;
  long long bytesSent_ = 0;
  long long imageBytes_ = 0;
  long long pendingImageBytes_ = 0;
  QElapsedTimer started_;
  std::vector<uint8_t> flashed_;  // the image as the flash should hold it (verify)
  bool readIdentity_ = false;
  bool identifying_ = false;  // the job reads the identifier; the queue waits in pending*
  std::vector<QueueEntry> pendingQueue_;
  std::vector<uint8_t> pendingFlashed_;
  std::string boardId_;
};

}  // namespace bootmon
