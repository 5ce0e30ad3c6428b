#pragma once
// The "usb" board finder: the real module.
// - DetectDevice: the configured BootMonitorPort when it exists (a bare name such as "ttyACM0"
//   in /dev, reported by its path); otherwise the tty of the USB device with the boot
//   monitor's ids, found through sysfs.
#include <filesystem>

#include "bootmon/board_finder.h"

namespace bootmon {

// Where DetectDevice looks; tests point both at a tree of files in a temporary folder.
struct UsbPaths {
  std::filesystem::path sysfsDevices = "/sys/bus/usb/devices";
  std::filesystem::path dev = "/dev";
};

class UsbBoardFinder final : public BoardFinder {
 public:
  explicit UsbBoardFinder(const DeviceSettings& settings, UsbPaths paths = {});

  // Of several boards with the boot monitor's ids, the first in name order (e.g. "1-1" before
  // "1-2") that has a tty interface.
  std::optional<std::string> DetectDevice() override;
  // The configured BootMonitorPort when it exists, then every USB device with the boot
  // monitor's ids that has a tty interface, in name order; each port once.
  std::vector<std::string> DetectAllDevices() override;

 private:
  const DeviceSettings settings_;
  const UsbPaths paths_;
};

}  // namespace bootmon
