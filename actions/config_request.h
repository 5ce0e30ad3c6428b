#pragma once
// How the configuration writer hands the 1024-byte configuration block to the running audio device over USB.
// Firmware authors implement the receiving side from this: the whole block arrives in ONE
// vendor control transfer on endpoint 0, addressed to the device (not to an interface), so it
// reaches the firmware whichever driver owns the audio interfaces:
//
//   bmRequestType 0x40  host-to-device | vendor | device
//   bRequest      0x01  CONFIG_BLOCK_REQUEST
//   wValue        0
//   wIndex        0
//   wLength       1024  the block, byte for byte as built
//
// The firmware should accept the data stage only once it can store the block; the host gives
// the transfer 5 s, long enough for the module to write its configuration flash page by page.
#include <cstdint>

namespace actions {

inline constexpr uint8_t CONFIG_BLOCK_REQUEST_TYPE = 0x40;
inline constexpr uint8_t CONFIG_BLOCK_REQUEST = 0x01;
inline constexpr uint16_t CONFIG_BLOCK_VALUE = 0;
inline constexpr uint16_t CONFIG_BLOCK_INDEX = 0;
inline constexpr unsigned CONFIG_BLOCK_TIMEOUT_MS = 5000;

}  // namespace actions
