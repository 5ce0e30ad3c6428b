#pragma once
// Boards plugged in and out, as udev announces them: libudev's monitor of the tty and usb
// subsystems, read on the Qt event loop. Only udev's own events count, never the kernel's:
// udev sends its event once its rules have run, so the node already has its owner and mode
// when the station opens it. A board's USB device and its serial port come and go together;
// either one's event is taken.
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace app {

class TtyHotplug {
 public:
  enum class Change {
    Added,    // a device appeared: look at the ports
    Removed,  // the device at `syspath` (its node `node`, if any) went, and all below it
    Missed,   // events were lost (the socket's buffer ran full): look at every port again
  };
  using Changed = std::function<void(Change change, const std::string& node, const std::string& syspath)>;

  // Starts listening; throws fwm::Error when udev's monitor cannot be had.
  explicit TtyHotplug(Changed changed);
  ~TtyHotplug();
  TtyHotplug(const TtyHotplug&) = delete;
  TtyHotplug& operator=(const TtyHotplug&) = delete;

  // Whether udev's daemon runs on this machine (its control socket is there). Without it the
  // kernel's events reach no monitor of udev's: a board plugged in later goes unseen.
  static bool UdevRuns();

  // The sysfs path of the tty device behind a port node ("/dev/ttyACM0" ->
  // "/sys/devices/.../tty/ttyACM0"), or empty when udev does not know it.
  std::string SysPathOf(const std::string& node) const;

 private:
  void Read();

  Changed changed_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace app
