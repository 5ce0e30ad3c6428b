#pragma once
// The command pump: one queued string per 50 ms tick to the boot monitor's port.
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bootmon/boot_port.h"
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
  // The same from strings already built.
  void Start(std::vector<std::string> commands);

  // One pump step: send the first string, or finish the job when the queue is empty.
  // A failed write or a lost port ends the job: the rest is dropped, the reason logged,
  // the port closed and finished(false) emitted; no "Done" follows.
  void WriteCmd();

  // The port's received-data event: each chunk becomes one raw log line, exactly as it came.
  void SdpoSerial1RxData(const std::string& chunk) { log_.Raw(chunk); }

  bool IsPumping() const { return Timer1.isActive(); }
  const std::deque<std::string>& CmdList() const { return CmdList_; }
  int Position() const { return position_; }
  int Maximum() const { return maximum_; }
  void SetPosition(int position) override;
  void SetInterval(int ms) { Timer1.setInterval(ms); }
  int Interval() const { return Timer1.interval(); }
  BootPort& Port() override { return port_; }
  // The line that ended the last job early (empty after "Done" or before any job).
  const std::string& LastFailure() const { return lastFailure_; }
  // Bytes the port took since the last job started.
  long long BytesSent() const { return bytesSent_; }

 Q_SIGNALS:
  void progressChanged(int position, int maximum);
  // The pump ended a job: ok is false when a write failed or the port went away.
  void finished(bool ok);

 private:
  void Timer1Timer() { WriteCmd(); }
  void Fail(const std::string& line);

  BootPort& port_;
  fwm::Log& log_;
  QTimer Timer1;
  std::deque<std::string> CmdList_;
  int position_ = 0;
  int maximum_ = 0;
  bool writing_ = false;
  std::optional<std::string> lostReason_;
  std::string lastFailure_;
  long long bytesSent_ = 0;  // the port went away during the running write
};

}  // namespace bootmon
