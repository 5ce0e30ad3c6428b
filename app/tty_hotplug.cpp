/*
 * Turns udev's monitor socket into calls of changed_ on the Qt event loop. The constructor sets up
 * the filtered monitor and hands its descriptor to a notifier, whose activation runs Read. Read
 * drains the waiting events and reports additions, removals and losses. SysPathOf uses the same
 * udev context to look up a port's path.
 */
#include "app/tty_hotplug.h"

#include <libudev.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/error.h"

namespace app {

TtyHotplug::TtyHotplug(Changed changed) : changed_(std::move(changed)) {
  udev_ = udev_new();
  if (udev_ == nullptr) throw fwm::Error(std::string("udev cannot be used: ") + std::strerror(errno));
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_ == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    // Copied before the unref calls, which may change errno. The destructor does not run when a
    // constructor throws, so both handles are released here.
    const std::string why = std::strerror(errno);
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    udev_unref(udev_);
    throw fwm::Error("udev's monitor cannot be used: " + why);
  }
  // libudev opens the socket non-blocking: Read takes what is there and stops.
  notifier_ = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(monitor_), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Read(); });
}

TtyHotplug::~TtyHotplug() {
  // The notifier goes first, since it watches the descriptor that belongs to the monitor.
  notifier_.reset();
  udev_monitor_unref(monitor_);
  udev_unref(udev_);
}

bool TtyHotplug::UdevRuns() {
  std::error_code ec;
  // With ec, a failed check gives false instead of throwing.
  return std::filesystem::exists("/run/udev/control", ec);
}

void TtyHotplug::Read() {
  // A message that is not udev's, or not whole, is dropped and the next one read; a socket
  // that keeps failing is left until it is readable again.
  for (int failed = 0; failed < 64;) {
    // Cleared so that a null device with errno still 0 means nothing was left to read, not an
    // older error.
    errno = 0;
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == 0) return;
      if (error == ENOBUFS) changed_(Change::Missed, {}, {});
      // Never reset, so 64 failures end the call even with good events between them.
      ++failed;
      continue;
    }
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_devnode(device);
    const char* syspath = udev_device_get_syspath(device);
    // The strings belong to the device, so they are copied before the unref.
    const std::string nodeText = node ? node : "";
    const std::string actionText = action ? action : "";
    const std::string syspathText = syspath ? syspath : "";
    udev_device_unref(device);
    // Other actions, such as "change", are passed over.
    if (actionText == "add")
      changed_(Change::Added, nodeText, syspathText);
    else if (actionText == "remove")
      changed_(Change::Removed, nodeText, syspathText);
  }
}

std::string TtyHotplug::SysPathOf(const std::string& node) const {
  // The lookup takes a bare device name, so the folder is cut off.
  const std::string name = std::filesystem::path(node).filename().string();
  udev_device* device = udev_device_new_from_subsystem_sysname(udev_, "tty", name.c_str());
  if (device == nullptr) return {};
  const char* syspath = udev_device_get_syspath(device);
  std::string out = syspath ? syspath : "";
  udev_device_unref(device);
  return out;
}

}  // namespace app
