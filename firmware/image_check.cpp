/*
 * Judges from the length and the first two words whether an image can be a program, and returns
 * the first fault found.
 */
#include "firmware/image_check.h"

#include "bootmon/builder.h"
#include "common/bytes.h"

namespace firmware {

namespace {

uint32_t WordLE(std::span<const uint8_t> b, size_t at) {
  return fwm::LoadLe32(b.subspan(at, 4).data());
}

// True when address lies in the image as it sits at base.
bool InImageAt(uint32_t address, uint32_t base, size_t imageSize) {
  // Subtracting avoids base + imageSize, which could overflow; the first test keeps the
  // subtraction from wrapping.
  return address >= base && address - base < imageSize;
}

}  // namespace

ImageFault CheckVectorTable(std::span<const uint8_t> image) {
  if (image.size() < 8) return ImageFault::TooShort;
  const uint32_t stack = WordLE(image, 0);
  if (stack < SRAM_FIRST || stack > SRAM_LAST) return ImageFault::StackNotInSram;
  const uint32_t reset = WordLE(image, 4);
  if ((reset & 1u) == 0) return ImageFault::ResetNotThumb;
  // A reset word of 0x101 gives entry 0x100, which at BOOT_ALIAS needs an image of at least 257
  // bytes.
  const uint32_t entry = reset & ~1u;
  if (!InImageAt(entry, bootmon::START_ADDRESS, image.size()) && !InImageAt(entry, BOOT_ALIAS, image.size()))
    return ImageFault::ResetOutsideImage;
  return ImageFault::None;
}

}  // namespace firmware
