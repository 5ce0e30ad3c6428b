#pragma once
// Flashing a raw image file from the local disk: no download, no decryption, no patch.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "bootmon/device_access.h"
#include "bootmon/pump.h"
#include "common/log.h"

namespace bootmon {

// The whole file as it is stored. Throws fwm::Error naming the file when it cannot be
// opened or read.
std::vector<uint8_t> ReadImageFile(const std::filesystem::path& file);

// Logs "Looking for device...", finds the board, resets the progress and opens the pump's
// port on it. False, after "Please Erase the Device.", when no board answers. Open's error
// ("Could not open device ...") propagates. The first steps of every flash job.
bool OpenBoardPort(DeviceAccess& dev, Pump& pump, fwm::Log& log);

// Finds the board, opens the pump's port on it, reads the file and starts the pump on it
// (SecurBit 0). Returns whether a queue was started: false when no board answers (logged).
// The port's and the file's errors propagate; the port stays open after them.
bool FlashLocalFile(const std::filesystem::path& file, DeviceAccess& dev, Pump& pump, fwm::Log& log);

}  // namespace bootmon
