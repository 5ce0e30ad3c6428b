#include "actions/usb_audio_device.h"

#include <libusb.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bootmon/access_errors.h"
#include "common/error.h"

namespace actions {
namespace {

// Endpoint 0 of a device libusb opened; closes it when it goes.
class LibusbTransfer final : public ControlTransfer {
 public:
  explicit LibusbTransfer(libusb_device_handle* device) : device_(device) {}
  ~LibusbTransfer() override { libusb_close(device_); }
  LibusbTransfer(const LibusbTransfer&) = delete;
  LibusbTransfer& operator=(const LibusbTransfer&) = delete;

  int Send(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
           std::span<const uint8_t> data, unsigned timeoutMs) override {
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    std::vector<uint8_t> copy(data.begin(), data.end());
    return libusb_control_transfer(device_, requestType, request, value, index, copy.data(),
                                   static_cast<uint16_t>(copy.size()), timeoutMs);
  }

 private:
  libusb_device_handle* device_;
};

}  // namespace

UsbAudioDevice::~UsbAudioDevice() {
  if (context_) libusb_exit(context_);
}

std::unique_ptr<ControlTransfer> UsbAudioDevice::Open(std::string_view filter) {
  // Only the parsed ids go further: the filter text itself never reaches a path or a call.
  std::optional<UsbIds> ids = ParseUsbFilter(filter);
  if (!ids) return nullptr;
  std::lock_guard lock(mutex_);
  if (!contextTried_) {
    contextTried_ = true;
    if (libusb_init(&context_) != 0) context_ = nullptr;
  }
  if (!context_) return nullptr;
  // Not libusb_open_device_with_vid_pid: it says "not found" for a device the user may not
  // open, and a missing udev rule must not look like an unplugged module.
  libusb_device_handle* device = nullptr;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context_, &list);
  int openError = 0;
  char node[64] = {};
  for (ssize_t i = 0; i < count && !device; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != ids->vid ||
        desc.idProduct != ids->pid)
      continue;
    openError = libusb_open(list[i], &device);
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(libusb_get_bus_number(list[i])),
                  unsigned(libusb_get_device_address(list[i])));
  }
  if (list) libusb_free_device_list(list, 1);
  if (!device && openError == LIBUSB_ERROR_ACCESS)
    throw fwm::Error("Could not open device " + bootmon::PermissionDeniedText(node));
  if (!device && openError == LIBUSB_ERROR_BUSY)
    throw fwm::Error("Could not open device " + bootmon::BusyText(node));
  if (!device) return nullptr;
  return std::make_unique<LibusbTransfer>(device);
}

}  // namespace actions
