/*
 * Fallbacks a backend may override: the list holds at most DetectDevice's one port, the byte count
 * stays unknown.
 */
#include "bootmon/device_access.h"


namespace bootmon {

std::vector<std::string> DeviceAccess::DetectAllDevices() {
  std::vector<std::string> ports;
  if (std::optional<std::string> port = DetectDevice()) ports.push_back(std::move(*port));
  return ports;
}

std::optional<uint64_t> DeviceAccess::BytesTakenIn(const std::string&) {
  return std::nullopt;
}

}  // namespace bootmon
