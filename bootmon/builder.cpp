#include "bootmon/builder.h"

#include "common/bytes.h"
#include "common/error.h"

namespace bootmon {
namespace {

// "W" + 8 digits + "," + 8 digits + "#"
constexpr size_t WRITE_LEN = 19;
constexpr size_t PAGE_BYTES = size_t{PAGE_SIZE} * 4;

// Eight upper-case hex digits, zero padded; the monitor's parser takes nothing else.
inline void PutHex8(char* out, uint32_t v) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    out[i] = DIGITS[v & 0xF];
    v >>= 4;
  }
}

inline void PutWrite(char* out, uint32_t address, uint32_t value) {
  out[0] = 'W';
  PutHex8(out + 1, address);
  out[9] = ',';
  PutHex8(out + 10, value);
  out[18] = '#';
}

std::string WriteCommand(uint32_t address, uint32_t value) {
  std::string s(WRITE_LEN, '\0');
  PutWrite(s.data(), address, value);
  return s;
}

// The little-endian word at byte offset pos; bytes past the end of the image count as 0,
// so a last partial word goes out zero padded and whole words past the end are 0.
inline uint32_t WordAt(std::span<const uint8_t> image, size_t pos) {
  if (pos + 4 <= image.size()) {
    return fwm::LoadLe32(image.data() + pos);
  }
  uint32_t v = 0;
  for (size_t i = 0; pos + i < image.size() && i < 4; ++i) v |= uint32_t(image[pos + i]) << (8 * i);
  return v;
}

// A flash command and what the pump must wait for once it went out.
QueueEntry FlashCommandEntry(uint8_t command, uint32_t argument, Await after) {
  return {WriteCommand(REG_EFC0_FCR, CommandWord(command, uint16_t(argument))), after, argument};
}

// The 64 word writes of one page into the controller's latch, as one string.
std::string PageWrites(std::span<const uint8_t> image, size_t page) {
  std::string writes(PAGE_SIZE * WRITE_LEN, '\0');
  char* p = writes.data();
  const size_t base = page * PAGE_BYTES;
  uint32_t address = START_ADDRESS + uint32_t(base);
  for (size_t word = 0; word < size_t{PAGE_SIZE}; ++word, p += WRITE_LEN, address += 4)
    PutWrite(p, address, WordAt(image, base + word * 4));
  return writes;
}

}  // namespace

size_t FlashPageCount(size_t imageSize) {
  // Always one page more than the whole pages of the image: an exact multiple of 256 still
  // gets a trailing all-zero page, and an empty image gets one page.
  const size_t pages = imageSize / PAGE_BYTES + 1;
  if (pages > MAX_FLASH_PAGES) {
    throw fwm::Error("The image is too large to flash: " + std::to_string(imageSize) +
                     " bytes, the boot monitor takes at most " + std::to_string(MAX_IMAGE_SIZE) + " bytes");
  }
  return pages;
}

std::vector<QueueEntry> BuildFlashQueue(std::span<const uint8_t> image, bool securityBit) {
  const size_t pages = FlashPageCount(image.size());

  std::vector<QueueEntry> out;
  out.reserve(2 + 2 * pages + 2);
  out.push_back({"N#" + WriteCommand(REG_EFC0_FMR, FLASH_MODE), Await::NormalAnswer});
  out.push_back({WriteCommand(REG_EFC0_FMR, FLASH_MODE)});
  for (size_t page = 0; page < pages; ++page) {
    out.push_back({PageWrites(image, page)});
    out.push_back(FlashCommandEntry(FCMD_ERASE_WRITE_PAGE, uint32_t(page), Await::PageReady));
  }
  out.push_back(FlashCommandEntry(FCMD_SET_GPNVM, GPNVM_BOOT_FROM_FLASH, Await::GpnvmReady));
  if (securityBit) out.push_back(FlashCommandEntry(FCMD_SET_GPNVM, GPNVM_SECURITY, Await::GpnvmReady));
  return out;
}

std::vector<std::string> BuildFlashCommands(std::span<const uint8_t> image, bool securityBit) {
  std::vector<QueueEntry> queue = BuildFlashQueue(image, securityBit);
  std::vector<std::string> out;
  out.reserve(queue.size());
  for (QueueEntry& entry : queue) out.push_back(std::move(entry.bytes));
  return out;
}

}  // namespace bootmon
