#pragma once
// The device access the settings choose: the real module or the simulated one.
#include <memory>

#include "bootmon/device_access.h"

namespace app {

// Throws fwm::Error for an unknown backend. The "sim" backend's module lives as long as the
// returned object (sim/sim_module.h); "usb" is bootmon/usb_device_access.h.
std::unique_ptr<bootmon::DeviceAccess> MakeDeviceAccess(const bootmon::DeviceSettings& settings);

}  // namespace app
