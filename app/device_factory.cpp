#include "app/device_factory.h"

#include "bootmon/usb_device_access.h"
#include "common/error.h"
#include "sim/sim_module.h"

namespace app {

std::unique_ptr<bootmon::DeviceAccess> MakeDeviceAccess(const bootmon::DeviceSettings& settings) {
  if (settings.backend == "usb") return std::make_unique<bootmon::UsbDeviceAccess>(settings);
  if (settings.backend == "sim") return std::make_unique<sim::SimModule>(settings);
  throw fwm::Error("Unknown device backend \"" + settings.backend + "\" (expected usb or sim)");
}

}  // namespace app
