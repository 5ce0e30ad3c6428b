#pragma once
// The devices the settings choose (DeviceBackend): the real module or the simulated one.
#include <memory>

#include "actions/audio_device.h"
#include "app/settings.h"
#include "bootmon/board_finder.h"

namespace app {

// Both throw fwm::Error for the "sim" backend when its dump folder cannot be made.
// The boards in boot mode: "usb" is bootmon/usb_board_finder.h; "sim" is a simulated module
// (sim/sim_module.h) whose boards live as long as the returned object.
std::unique_ptr<bootmon::BoardFinder> MakeBoardFinder(const Settings& settings);
// The running module's audio device, which answers to the module's ids DefaultVID and
// DefaultPID in the "sim" backend: "usb" is actions/usb_audio_device.h, "sim" is
// sim/sim_audio_device.h.
std::unique_ptr<actions::AudioDevice> MakeAudioDevice(const Settings& settings);

}  // namespace app
