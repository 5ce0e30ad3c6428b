#include "app/device_factory.h"

#include "actions/usb_audio_device.h"
#include "bootmon/usb_board_finder.h"
#include "common/error.h"
#include "sim/sim_audio_device.h"
#include "sim/sim_module.h"

namespace app {
namespace {

[[noreturn]] void UnknownBackend(const std::string& backend) {
  throw fwm::Error("Unknown device backend \"" + backend + "\" (expected usb or sim)");
}

}  // namespace

std::unique_ptr<bootmon::BoardFinder> MakeBoardFinder(const Settings& settings) {
  if (settings.device.backend == "usb") return std::make_unique<bootmon::UsbBoardFinder>(settings.device);
  if (settings.device.backend == "sim") return std::make_unique<sim::SimModule>(settings.sim);
  UnknownBackend(settings.device.backend);
}

std::unique_ptr<actions::AudioDevice> MakeAudioDevice(const Settings& settings) {
  if (settings.device.backend == "usb") return std::make_unique<actions::UsbAudioDevice>();
  if (settings.device.backend == "sim")
    return std::make_unique<sim::SimAudioDevice>(actions::UsbIds{settings.defaultVid, settings.defaultPid},
                                                 settings.sim.dumpDir);
  UnknownBackend(settings.device.backend);
}

}  // namespace app
