#pragma once
// Turns a raw image into the boot monitor's command queue (pure: image in, entries out).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bootmon/flash_controller.h"

namespace bootmon {

inline constexpr uint32_t START_ADDRESS = FLASH_BASE;  // the image runs from the flash's start
inline constexpr int PAGE_SIZE = 64;                   // 32-bit words per flash page
// The page number travels in the 16-bit argument field of the flash command word.
inline constexpr size_t MAX_FLASH_PAGES = 65536;
// The largest image that still fits: P = size div 256 + 1 pages must not pass MAX_FLASH_PAGES.
inline constexpr size_t MAX_IMAGE_SIZE = MAX_FLASH_PAGES * 256 - 1;

// What the pump waits for after an entry went out, when it paces by the board (ready pace);
// the 50 ms tick waits for nothing.
enum class Await : uint8_t {
  Nothing,       // the next entry may follow at once
  NormalAnswer,  // "N#" went out: its answer must be off the line before a status read
  PageReady,     // a page commit: read FSR until the controller has programmed the page
  GpnvmReady,    // a GPNVM command: read FSR until the bit is written
};

// One string of the queue and what must come back before the next.
struct QueueEntry {
  std::string bytes;
  Await after = Await::Nothing;
  uint32_t argument = 0;  // PageReady: the page; GpnvmReady: the GPNVM bit

  bool operator==(const QueueEntry&) const = default;
};

// The queue for one image, in order: the two mode-register writes ("N#" ahead of the first),
// each page's 64 writes as one entry followed by its commit, GPNVM bit 1, and GPNVM bit 0
// when securityBit is set. Throws fwm::Error before building anything when the page number would
// not fit the 16-bit argument of the flash command.
std::vector<QueueEntry> BuildFlashQueue(std::span<const uint8_t> image, bool securityBit);
// The programmer's int form (the pump, the commands subcommand): only 1 sets the security bit,
// any other value leaves it clear.
inline std::vector<QueueEntry> BuildFlashQueue(std::span<const uint8_t> image, int32_t securityBit) {
  return BuildFlashQueue(image, securityBit == 1);
}

// The same queue as the bytes of each entry (what the commands subcommand prints, one a line).
std::vector<std::string> BuildFlashCommands(std::span<const uint8_t> image, bool securityBit);
inline std::vector<std::string> BuildFlashCommands(std::span<const uint8_t> image, int32_t securityBit) {
  return BuildFlashCommands(image, securityBit == 1);
}

// Pages queued for an image of imageSize bytes (size div 256 + 1). Throws fwm::Error when
// the image is too large (more than MAX_IMAGE_SIZE bytes).
size_t FlashPageCount(size_t imageSize);

}  // namespace bootmon
