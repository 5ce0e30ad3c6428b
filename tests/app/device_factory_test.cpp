// Choosing the device-access backend from the settings.
#include "app/device_factory.h"

#include <gtest/gtest.h>

#include "sim/sim_module.h"
#include "bootmon/usb_device_access.h"
#include "common/error.h"

namespace {

using bootmon::DeviceSettings;
using app::MakeDeviceAccess;

TEST(MakeDeviceAccess, PicksTheBackendByName) {
  DeviceSettings settings;
  settings.backend = "usb";
  auto usb = MakeDeviceAccess(settings);
  EXPECT_NE(dynamic_cast<bootmon::UsbDeviceAccess*>(usb.get()), nullptr);

  settings.backend = "sim";
  auto sim = MakeDeviceAccess(settings);
  ASSERT_NE(dynamic_cast<sim::SimModule*>(sim.get()), nullptr);
  std::optional<std::string> port = sim->DetectDevice();
  ASSERT_TRUE(port);
  EXPECT_EQ(sim->DetectDevice(), port);
  EXPECT_NE(sim->OpenAudioUsb(std::string(bootmon::DEVICE_PATH_PREFIX) + "vid_1209&pid_0001"),
            bootmon::INVALID_HANDLE);
}

TEST(MakeDeviceAccess, UnknownBackendNamesTheBadValue) {
  for (const char* bad : {"", "USB", "simulated", "usb "}) {
    DeviceSettings settings;
    settings.backend = bad;
    try {
      MakeDeviceAccess(settings);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const fwm::Error& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + std::string(bad) + "\""), std::string::npos) << e.what();
    }
  }
}

}  // namespace
