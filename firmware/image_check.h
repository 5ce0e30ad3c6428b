#pragma once
// Does a deciphered image look like a program for the module's microcontroller? A wrong
// pass phrase deciphers into random bytes, and a 204 or an empty answer into nothing; either
// would be flashed and leave a board that boots garbage. The image's vector table tells:
// a Cortex-M image starts with the initial stack pointer and the reset handler's address.
#include <cstdint>
#include <span>

namespace firmware {

inline constexpr const char* NOT_A_PROGRAM_LINE =
    "The firmware does not look like a program for this module (wrong pass phrase or damaged download)";

// The microcontroller's SRAM, where the initial stack pointer must lie.
inline constexpr uint32_t SRAM_FIRST = 0x20000000;
inline constexpr uint32_t SRAM_LAST = 0x200FFFFF;
// The image runs from the flash at bootmon::START_ADDRESS; booting from flash also maps it
// at address 0, so a reset handler may be linked against either address.
inline constexpr uint32_t BOOT_ALIAS = 0x00000000;

enum class ImageFault {
  None,
  TooShort,           // fewer than 8 bytes: no vector table
  StackNotInSram,     // word 0
  ResetNotThumb,      // word 1 even: a Cortex-M core only runs Thumb code
  ResetOutsideImage,  // word 1 without its odd bit points outside the image
};

// Checks the vector table (words little-endian): at least 8 bytes; word 0 within SRAM;
// word 1 odd and, with bit 0 cleared, at flash base + offset or alias + offset for an
// offset inside the image.
ImageFault CheckVectorTable(std::span<const uint8_t> image);

inline bool LooksLikeProgram(std::span<const uint8_t> image) {
  return CheckVectorTable(image) == ImageFault::None;
}

}  // namespace firmware
