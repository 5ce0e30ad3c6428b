#pragma once
// The "usb" board finder: the real module.
// - DetectDevice: the configured BootMonitorPort when it exists (a bare name such as "ttyACM0"
//   in /dev, reported by its path); otherwise the tty of the USB device with the boot
//   monitor's ids, found through sysfs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bootmon/board_finder.h"

namespace bootmon {

// Where DetectDevice looks; tests point both at a tree of files in a temporary folder.
struct UsbPaths {
  std::filesystem::path sysfsDevices = "/sys/bus/usb/devices";
  std::filesystem::path dev = "/dev";
};

// A USB device with given ids as sysfs lists it.
struct UsbDeviceSeen {
  std::string name;                // its sysfs name, e.g. "1-1"
  std::string node;                // its usbfs node, /dev/bus/usb/BBB/DDD (under paths.dev)
  std::optional<std::string> tty;  // the tty of one of its interfaces ("ttyACM0"), if any
  std::string number;              // "<busnum>:<devnum>": the kernel numbers each plug-in anew
  std::string ttySysPath;          // the tty's sysfs path (/sys/devices/.../tty/ttyACM0), if any
};

// Every USB device with these ids, in name order.
std::vector<UsbDeviceSeen> ListUsbDevices(uint16_t vid, uint16_t pid, const UsbPaths& paths = {});

class UsbBoardFinder final : public BoardFinder {
 public:
  explicit UsbBoardFinder(const DeviceSettings& settings, UsbPaths paths = {});

  // Of several boards with the boot monitor's ids, the first in name order (e.g. "1-1" before
  // "1-2") that has a tty interface.
  std::optional<std::string> DetectDevice() override;
  // The configured BootMonitorPort when it exists, then every USB device with the boot
  // monitor's ids that has a tty interface, in name order; each port once.
  std::vector<std::string> DetectAllDevices() override;
  // The boards of DetectAllDevices: a USB device is known by its bus and device numbers, which
  // the kernel hands out anew at each plug-in, and placed by its sysfs name (the USB port path,
  // "1-1.2"); the configured port by its node.
  std::vector<FoundBoard> FindBoards() override;
  // udev's events (bootmon/udev_watch.h).
  std::unique_ptr<BoardWatch> Watch() override;
  // Every USB device with the boot monitor's ids, with or without a tty, in name order.
  std::vector<UsbDeviceSeen> BootMonitors() const;

 private:
  const DeviceSettings settings_;
  const UsbPaths paths_;
};

}  // namespace bootmon
