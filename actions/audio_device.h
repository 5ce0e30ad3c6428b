#pragma once
// The running module's audio device, as the configuration writer reaches it: opened by the
// filter text the user typed, then spoken to through control transfers on endpoint 0. Two
// backends: "usb" (libusb, usb_audio_device.h) and "sim" (sim/sim_audio_device.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace actions {

// Endpoint 0 of one open device. Destroying it closes the device.
class ControlTransfer {
 public:
  virtual ~ControlTransfer() = default;
  // One control transfer from host to device with `data` as its data stage. Returns how many
  // bytes the device took, or a negative number when the transfer failed.
  virtual int Send(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                   std::span<const uint8_t> data, unsigned timeoutMs) = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The device the filter names ("vid_XXXX&pid_YYYY"), open; null when the filter names no
  // attached device. May throw fwm::Error for a device that is there but cannot be opened.
  virtual std::unique_ptr<ControlTransfer> Open(std::string_view filter) = 0;
};

struct UsbIds {
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool operator==(const UsbIds&) const = default;
};

// The device filter, strictly "vid_XXXX&pid_YYYY" with four hex digits each (letters in any
// case). Anything else, including surrounding spaces, is nothing.
std::optional<UsbIds> ParseUsbFilter(std::string_view filter);

}  // namespace actions
