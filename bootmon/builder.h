#pragma once
// Turns a raw image into the boot monitor's command strings (pure: image in, strings out).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bootmon {

inline constexpr uint32_t START_ADDRESS = 0x00080000;
inline constexpr int PAGE_SIZE = 64;  // 32-bit words per flash page
inline constexpr uint32_t REG_EFC0_FMR = 0x400E0800;
inline constexpr uint32_t REG_EFC0_FCR = 0x400E0804;
inline constexpr uint32_t FLASH_MODE = 0x00000500;
// The page number travels in the 16-bit argument field of the flash command word.
inline constexpr size_t MAX_FLASH_PAGES = 65536;
// The largest image that still fits: P = size div 256 + 1 pages must not pass MAX_FLASH_PAGES.
inline constexpr size_t MAX_IMAGE_SIZE = MAX_FLASH_PAGES * 256 - 1;

// The queue for one image, in order: the two mode-register writes, each page's 64 writes
// as one string followed by its commit, GPNVM bit 1, and GPNVM bit 0 when SecurBit == 1.
// Throws fwm::Error before building anything when the page number would not fit the
// 16-bit argument of the flash command.
std::vector<std::string> BuildFlashCommands(std::span<const uint8_t> image, int32_t SecurBit);

// Pages queued for an image of imageSize bytes (size div 256 + 1). Throws fwm::Error when
// the image is too large (more than MAX_IMAGE_SIZE bytes).
size_t FlashPageCount(size_t imageSize);

}  // namespace bootmon
