// Choosing the board finder and the audio device from the settings.
#include "app/device_factory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "actions/usb_audio_device.h"
#include "bootmon/usb_board_finder.h"
#include "common/error.h"
#include "sim/sim_audio_device.h"
#include "sim/sim_module.h"
#include "support/temp_dir.h"

namespace {

using app::MakeAudioDevice;
using app::MakeBoardFinder;

TEST(MakeDevices, PickTheBackendByName) {
  app::Settings settings;
  settings.device.backend = bootmon::Backend::Usb;
  EXPECT_NE(dynamic_cast<bootmon::UsbBoardFinder*>(MakeBoardFinder(settings).get()), nullptr);
  EXPECT_NE(dynamic_cast<actions::UsbAudioDevice*>(MakeAudioDevice(settings).get()), nullptr);

  settings.device.backend = bootmon::Backend::Sim;
  auto sim = MakeBoardFinder(settings);
  ASSERT_NE(dynamic_cast<sim::SimModule*>(sim.get()), nullptr);
  std::optional<std::string> port = sim->DetectDevice();
  ASSERT_TRUE(port);
  EXPECT_EQ(sim->DetectDevice(), port);
  auto audio = MakeAudioDevice(settings);
  ASSERT_NE(dynamic_cast<sim::SimAudioDevice*>(audio.get()), nullptr);
  EXPECT_NE(audio->Open("vid_1209&pid_0001"), nullptr);
}

// The simulated audio device answers to the module's ids from the settings.
TEST(MakeDevices, SimAudioDeviceAnswersToTheDefaultIds) {
  app::Settings settings;
  settings.device.backend = bootmon::Backend::Sim;
  settings.defaultVid = 0x20B1;
  settings.defaultPid = 0x00AB;
  auto audio = MakeAudioDevice(settings);
  EXPECT_NE(audio->Open("vid_20b1&pid_00ab"), nullptr);
  EXPECT_EQ(audio->Open("vid_1209&pid_0001"), nullptr);
}

// The backend is read once, where the settings are: a value that names none is a bad setting
// that names the value, and no factory ever sees it.
TEST(MakeDevices, UnknownBackendNamesTheBadValue) {
  TempDir dir;
  for (const char* bad : {"", "simulated", "usbx", "sim2"}) {
    const std::filesystem::path file = dir.path / "s.ini";
    WriteText(file, std::string("[Settings]\r\nDeviceBackend=") + bad + "\r\n");
    try {
      app::LoadSettings(file, true);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const app::SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find("DeviceBackend"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
