/*
 * Picks real USB hardware or the simulator for both the board finder and the audio device. The two
 * functions switch on the same backend setting, so one Settings object gives a matching pair.
 */
#include "app/device_factory.h"

#include "actions/usb_audio_device.h"
#include "bootmon/usb_board_finder.h"
#include "sim/sim_audio_device.h"
#include "sim/sim_module.h"

namespace app {
std::unique_ptr<bootmon::BoardFinder> MakeBoardFinder(const Settings& settings) {
  switch (settings.device.backend) {
    case bootmon::Backend::Usb:
      return std::make_unique<bootmon::UsbBoardFinder>(settings.device);
    case bootmon::Backend::Sim:
      return std::make_unique<sim::SimModule>(settings.sim);
  }
  // Reached only when the backend holds a value outside the cases above; the caller then gets
  // null.
  return nullptr;
}

std::unique_ptr<actions::AudioDevice> MakeAudioDevice(const Settings& settings) {
  switch (settings.device.backend) {
    case bootmon::Backend::Usb:
      return std::make_unique<actions::UsbAudioDevice>();
    case bootmon::Backend::Sim:
      return std::make_unique<sim::SimAudioDevice>(actions::UsbIds{settings.defaultVid, settings.defaultPid},
                                                   settings.sim.dumpDir);
  }
  return nullptr;
}

}  // namespace app
