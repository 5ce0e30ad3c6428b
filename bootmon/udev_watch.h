#pragma once
// Boards plugged in and out, as udev announces them: libudev's monitor of the tty and usb
// subsystems. Only udev's own events count, never the kernel's: udev sends its event once its
// rules have run, so the node already has its owner and mode when the tool opens it. A
// board's USB device and its serial port come and go together; either one's event is taken.
// The caller's event loop waits on Fd() (bootmon/qt/watch_notifier.h on Qt's).
#include <string>
#include <vector>

#include "bootmon/board_finder.h"

struct udev;
struct udev_monitor;

namespace bootmon {

class UdevWatch final : public BoardWatch {
 public:
  // Starts listening; throws fwm::Error when udev's monitor cannot be had.
  UdevWatch();
  ~UdevWatch() override;
  UdevWatch(const UdevWatch&) = delete;
  UdevWatch& operator=(const UdevWatch&) = delete;

  int Fd() const override;
  std::vector<BoardChange> Take() override;
  // Without udev's daemon (no control socket) the kernel's events reach no monitor of udev's:
  // a board plugged in later goes unseen.
  std::string Caveat() const override;

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace bootmon
