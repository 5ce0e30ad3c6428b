#include "bootmon/device_access.h"

#include "bootmon/sim_module.h"
#include "bootmon/usb_device_access.h"
#include "common/error.h"

namespace bootmon {

std::vector<std::string> DeviceAccess::DetectAllDevices() {
  std::vector<std::string> ports;
  if (std::optional<std::string> port = DetectDevice()) ports.push_back(std::move(*port));
  return ports;
}

std::optional<uint64_t> DeviceAccess::BytesTakenIn(const std::string&) {
  return std::nullopt;
}

std::unique_ptr<DeviceAccess> MakeDeviceAccess(const DeviceSettings& settings) {
  if (settings.backend == "usb") return std::make_unique<UsbDeviceAccess>(settings);
  if (settings.backend == "sim") return std::make_unique<SimModule>(settings);
  throw fwm::Error("Unknown device backend \"" + settings.backend + "\" (expected usb or sim)");
}

}  // namespace bootmon
