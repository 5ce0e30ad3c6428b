#pragma once
// Little-endian words in byte buffers: the monitor's flash words, the configuration block's
// slots and the vector table of an image are all stored low byte first.
#include <cstdint>

namespace fwm {

constexpr uint16_t LoadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

constexpr uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace fwm
