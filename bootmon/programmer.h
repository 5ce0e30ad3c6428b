#pragma once
// What a flash job needs from the part that sends the commands: the board's port, the
// progress position, and a way to queue an image. The Qt pump implements it; the jobs see
// only this, so they build and test without Qt.
#include <cstdint>
#include <string>
#include <utility>

#include "bootmon/boot_port.h"
#include "bootmon/outcome.h"
#include "common/image_buffer.h"

namespace bootmon {

class Programmer {
 public:
  virtual ~Programmer() = default;
  // The boot monitor's port; the job opens it on the board it found.
  virtual BootPort& Port() = 0;
  // Moves the progress position (clamped to the current queue length).
  virtual void SetPosition(int position) = 0;
  // Builds the command queue for the image (it is consumed) and starts sending it; a
  // securityBit of 1 sets the chip's security bit after the image (0: not).
  // Throws fwm::Error, with nothing queued, when the image cannot be programmed.
  virtual void ProgramFlash(fwm::ImageBuffer image, int32_t securityBit) = 0;
  // Reads the chip's unique identifier before the first page even when the pace and verify
  // would not (the station turns it on); a job that hears the board reads it anyway.
  virtual void SetReadIdentity(bool on) = 0;
  // The identifier the last job read (32 upper-case hex digits); empty when it read none.
  virtual const std::string& BoardId() const = 0;
};

// How a job ended before the programmer took over: started (the queue is running and the
// programmer reports the rest), or ended with its cause and the reason, which is also the
// job's last log line.
struct JobOutcome {
  bool started = false;
  FailCause cause = FailCause::None;  // None when started
  std::string reason;                 // empty when started

  static JobOutcome Started() { return {true, FailCause::None, {}}; }
  static JobOutcome Ended(FailCause cause, std::string reason) { return {false, cause, std::move(reason)}; }
  explicit operator bool() const { return started; }
};

}  // namespace bootmon
