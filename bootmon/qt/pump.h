#pragma once
// The command pump: the queued strings to the boot monitor's port, one per 50 ms tick, or
// each as soon as the flash controller is ready for it (ready pace); then, when asked, a
// read-back of what the flash holds before "Done".
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bootmon/boot_port.h"
#include "bootmon/pace.h"
#include "bootmon/programmer.h"
#include "common/image_buffer.h"
#include "common/log.h"

namespace bootmon {

class Pump : public QObject, public Programmer {
  Q_OBJECT
 public:
  // As long as one write may take: only a board that takes nothing at all trips it.
  static constexpr int DRAIN_TIMEOUT_MS = 30000;

  // Wires the port's received bytes into the log (SdpoSerial1RxData).
  Pump(BootPort& port, fwm::Log& log, QObject* parent = nullptr);
  // Unhooks the port, which may outlive the pump.
  ~Pump() override;

  // Builds the queue for the image (it is consumed), replaces CmdList, sets the progress
  // maximum to the queue length, logs "Start flash programming" and enables Timer1.
  // Throws (nothing queued) when the image cannot be programmed.
  void ProgramFlash(fwm::ImageBuffer MemFile, int32_t SecurBit) override;
  // The same from strings already built (nothing to verify against).
  void Start(std::vector<std::string> commands);

  // One pump step: send the first string, or finish the job when the queue is empty.
  // A failed write or a lost port ends the job: the rest is dropped, the reason logged,
  // the port closed and finished(false) emitted; no "Done" follows.
  void WriteCmd();

  // The port's received-data event: each chunk becomes one raw log line, exactly as it came,
  // unless the pump is waiting for an answer of the monitor (ready pace, verify).
  void SdpoSerial1RxData(const std::string& chunk);

  bool IsPumping() const { return running_; }
  const std::deque<std::string>& CmdList() const { return CmdList_; }
  int Position() const { return position_; }
  int Maximum() const { return maximum_; }
  void SetPosition(int position) override;
  void SetInterval(int ms);
  int Interval() const { return interval_; }
  // How long the end of a job waits for the port's queue to reach the board (tests shorten it).
  void SetDrainTimeout(int ms) { drainTimeoutMs_ = ms; }
  void SetPace(Pace pace) { pace_ = pace; }
  Pace GetPace() const { return pace_; }
  // Read the written flash back before "Done" (and GPNVM bit 1); a difference fails the job.
  void SetVerify(bool on) { verify_ = on; }
  bool Verify() const { return verify_; }
  BootPort& Port() override { return port_; }
  // The line that ended the last job early (empty after "Done" or before any job).
  const std::string& LastFailure() const { return lastFailure_; }
  // Why the last job ended early (None after "Done" or before any job).
  FailCause LastCause() const { return lastCause_; }
  // Bytes of the queue the port took since the last job started.
  long long BytesSent() const { return bytesSent_; }

 Q_SIGNALS:
  void progressChanged(int position, int maximum);
  // The pump ended a job: ok is false when a write failed, the port went away, the flash
  // controller reported an error or the read-back differed.
  void finished(bool ok);

 private:
  // What the pump waits for from the monitor.
  enum class Await { Nothing, NormalAnswer, Status, VerifyPage, Gpnvm };

  void Timer1Timer() { WriteCmd(); }
  void Fail(FailCause cause, const std::string& line);
  void Resume();
  bool Send(const std::string& bytes);
  void AwaitAnswer(Await what, size_t bytes, int timeoutMs);
  void OnAnswer();
  void OnAnswerTimeout();
  void PollStatus();
  void StartVerify();
  void VerifyNextPage();
  void Finish();

  BootPort& port_;
  fwm::Log& log_;
  QTimer Timer1;
  QTimer watchdog_;  // the limit on the awaited answer
  QTimer repoll_;    // the pause before asking a busy controller again
  int interval_ = 50;
  int drainTimeoutMs_ = DRAIN_TIMEOUT_MS;
  Pace pace_ = Pace::Tick50ms;
  bool verify_ = false;
  std::deque<std::string> CmdList_;
  int position_ = 0;
  int maximum_ = 0;
  bool running_ = false;
  bool writing_ = false;
  std::optional<std::string> lostReason_;  // the port went away during the running write
  std::string lastFailure_;
  FailCause lastCause_ = FailCause::None;
  long long bytesSent_ = 0;
  QElapsedTimer started_;

  Await await_ = Await::Nothing;
  size_t awaitBytes_ = 0;
  std::string answer_;
  std::string statusWhat_;  // "page <n>" or "GPNVM bit <b>": what the controller is busy with
  QElapsedTimer statusSince_;

  std::vector<uint8_t> flashed_;  // the image as the flash should hold it (verify)
  size_t verifyPage_ = 0;
};

}  // namespace bootmon
