#pragma once
// The "usb" device-access backend: the real module.
// - DetectDevice: the configured BootMonitorPort when it exists (a bare name such as "ttyACM0"
//   in /dev, reported by its path); otherwise the tty of the USB device with the boot
//   monitor's ids, found through sysfs.
// - The audio device through libusb-1.0; the block goes as described in usb_protocol.h.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "bootmon/device_access.h"

struct libusb_context;
struct libusb_device_handle;

namespace bootmon {

struct UsbIds {
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool operator==(const UsbIds&) const = default;
};

// The device filter, strictly "vid_XXXX&pid_YYYY" with four hex digits each (letters in any
// case). Anything else, including surrounding spaces, is nothing.
std::optional<UsbIds> ParseUsbFilter(std::string_view filter);
// A device path: DEVICE_PATH_PREFIX followed by a filter as above.
std::optional<UsbIds> ParseDevicePath(std::string_view devicePath);

// Where DetectDevice looks; tests point both at a tree of files in a temporary folder.
struct UsbPaths {
  std::filesystem::path sysfsDevices = "/sys/bus/usb/devices";
  std::filesystem::path dev = "/dev";
};

class UsbDeviceAccess final : public DeviceAccess {
 public:
  explicit UsbDeviceAccess(const DeviceSettings& settings, UsbPaths paths = {});
  ~UsbDeviceAccess() override;
  UsbDeviceAccess(const UsbDeviceAccess&) = delete;
  UsbDeviceAccess& operator=(const UsbDeviceAccess&) = delete;

  // Of several boards with the boot monitor's ids, the first in name order (e.g. "1-1" before
  // "1-2") that has a tty interface.
  std::optional<std::string> DetectDevice() override;
  // The configured BootMonitorPort when it exists, then every USB device with the boot
  // monitor's ids that has a tty interface, in name order; each port once.
  std::vector<std::string> DetectAllDevices() override;
  // INVALID_HANDLE for a path that is not prefix + filter, when libusb cannot start, or when
  // no device with those ids is attached. A device the user may not open, or that another
  // program holds, throws fwm::Error naming its node and the fix (access_errors.h).
  uint32_t OpenAudioUsb(const std::string& devicePath) override;
  // 0 for an unknown handle or a failed transfer.
  size_t WriteUsbData(uint32_t handle, std::span<const uint8_t, CONFIG_BLOCK_SIZE> block) override;
  void CloseHandle(uint32_t handle) override;

 private:
  const DeviceSettings settings_;
  const UsbPaths paths_;
  std::mutex mutex_;
  libusb_context* context_ = nullptr;
  bool contextTried_ = false;
  std::map<uint32_t, libusb_device_handle*> handles_;
  uint32_t nextHandle_ = 1;
};

}  // namespace bootmon
