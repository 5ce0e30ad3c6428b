/*
 * Turns udev's messages about tty and usb devices into board changes. The constructor sets both
 * filters before it enables receiving, so no other subsystem's events queue up; Take then empties
 * the socket behind Fd() and may return an empty list.
 */
#include "bootmon/udev_watch.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/error.h"

namespace bootmon {

UdevWatch::UdevWatch() {
  udev_ = udev_new();
  if (udev_ == nullptr) throw fwm::Error(std::string("udev cannot be used: ") + std::strerror(errno));
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_ == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    // Copied before the unrefs below, which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    udev_unref(udev_);
    throw fwm::Error("udev's monitor cannot be used: " + why);
  }
}

UdevWatch::~UdevWatch() {
  udev_monitor_unref(monitor_);
  udev_unref(udev_);
}

int UdevWatch::Fd() const {
  return udev_monitor_get_fd(monitor_);
}

std::string UdevWatch::Caveat() const {
  std::error_code ec;
  // With ec given, a failed look returns false instead of throwing, so it too yields the caveat.
  if (std::filesystem::exists("/run/udev/control", ec)) return {};
  return "udev does not run here (no /run/udev/control): a board plugged in later may go unseen; "
         "name its port with --slot";
}

std::vector<BoardChange> UdevWatch::Take() {
  std::vector<BoardChange> changes;
  // libudev opens the socket non-blocking: this takes what is there and stops. A message that
  // is not udev's, or not whole, is dropped and the next one read; a socket that keeps failing
  // is left until it is readable again.
  for (int failed = 0; failed < 64;) {
    // A null device with errno still 0 then means nothing to read, not an error left from an
    // earlier call.
    errno = 0;
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == 0) break;
      // The socket's buffer overflowed and events were lost; Missed carries no node or path, as
      // nobody knows which.
      if (error == ENOBUFS) changes.push_back({BoardChange::Kind::Missed, {}, {}});
      ++failed;
      continue;
    }
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_devnode(device);
    const char* syspath = udev_device_get_syspath(device);
    const std::string actionText = action ? action : "";
    // The strings belong to the device, so they are copied before the unref; a usb device without
    // a node gives an empty one.
    BoardChange change{BoardChange::Kind::Added, node ? node : "", syspath ? syspath : ""};
    udev_device_unref(device);
    // Other actions, such as "change" or "bind", add nothing.
    if (actionText == "add") {
      changes.push_back(std::move(change));
    } else if (actionText == "remove") {
      change.kind = BoardChange::Kind::Removed;
      changes.push_back(std::move(change));
    }
  }
  return changes;
}

}  // namespace bootmon
