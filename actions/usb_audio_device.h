#pragma once
// The "usb" audio device: the real module through libusb-1.0.
#include <mutex>

#include "actions/audio_device.h"

struct libusb_context;

namespace actions {

class UsbAudioDevice final : public AudioDevice {
 public:
  UsbAudioDevice() = default;
  // Every device it opened must be closed (destroyed) before it goes.
  ~UsbAudioDevice() override;
  UsbAudioDevice(const UsbAudioDevice&) = delete;
  UsbAudioDevice& operator=(const UsbAudioDevice&) = delete;

  // Null for a text that is not a filter, when libusb cannot start, or when no device with
  // those ids is attached. A device the user may not open, or that another program holds,
  // throws fwm::Error naming its node and the fix (bootmon/access_errors.h).
  std::unique_ptr<ControlTransfer> Open(std::string_view filter) override;

 private:
  std::mutex mutex_;
  libusb_context* context_ = nullptr;
  bool contextTried_ = false;
};

}  // namespace actions
