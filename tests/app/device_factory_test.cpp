// Choosing the board finder and the audio device from the settings.
#include "app/device_factory.h"

#include <gtest/gtest.h>

#include "actions/usb_audio_device.h"
#include "bootmon/usb_board_finder.h"
#include "common/error.h"
#include "sim/sim_audio_device.h"
#include "sim/sim_module.h"

namespace {

using app::MakeAudioDevice;
using app::MakeBoardFinder;

TEST(MakeDevices, PickTheBackendByName) {
  app::Settings settings;
  settings.device.backend = "usb";
  EXPECT_NE(dynamic_cast<bootmon::UsbBoardFinder*>(MakeBoardFinder(settings).get()), nullptr);
  EXPECT_NE(dynamic_cast<actions::UsbAudioDevice*>(MakeAudioDevice(settings).get()), nullptr);

  settings.device.backend = "sim";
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
  settings.device.backend = "sim";
  settings.defaultVid = 0x20B1;
  settings.defaultPid = 0x00AB;
  auto audio = MakeAudioDevice(settings);
  EXPECT_NE(audio->Open("vid_20b1&pid_00ab"), nullptr);
  EXPECT_EQ(audio->Open("vid_1209&pid_0001"), nullptr);
}

TEST(MakeDevices, UnknownBackendNamesTheBadValue) {
  for (const char* bad : {"", "USB", "simulated", "usb "}) {
    app::Settings settings;
    settings.device.backend = bad;
    for (bool finder : {true, false}) {
      try {
        if (finder)
          MakeBoardFinder(settings);
        else
          MakeAudioDevice(settings);
        ADD_FAILURE() << "accepted \"" << bad << "\"";
      } catch (const fwm::Error& e) {
        EXPECT_NE(std::string(e.what()).find("\"" + std::string(bad) + "\""), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
