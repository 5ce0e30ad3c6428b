#include "bootmon/builder.h"

#include "common/bytes.h"
#include "common/error.h"

namespace bootmon {
namespace {

// Flash command codes of the controller; the top byte must be 0x5A or it ignores the command.
constexpr uint32_t FCR_KEY = 0x5A000000;
constexpr uint32_t FCR_ERASE_WRITE_PAGE = 0x03;
constexpr uint32_t FCR_SET_GPNVM = 0x0B;
constexpr uint32_t GPNVM_BOOT_FROM_FLASH = 1;
constexpr uint32_t GPNVM_SECURITY = 0;

// "W" + 8 digits + "," + 8 digits + "#"
constexpr size_t WRITE_LEN = 19;
constexpr size_t PAGE_BYTES = PAGE_SIZE * 4;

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

std::vector<std::string> BuildFlashCommands(std::span<const uint8_t> image, int32_t SecurBit) {
  const size_t pages = FlashPageCount(image.size());

  std::vector<std::string> out;
  out.reserve(2 + 2 * pages + 2);
  out.push_back("N#" + WriteCommand(REG_EFC0_FMR, FLASH_MODE));
  out.push_back(WriteCommand(REG_EFC0_FMR, FLASH_MODE));

  for (size_t page = 0; page < pages; ++page) {
    std::string OutStr(PAGE_SIZE * WRITE_LEN, '\0');
    char* p = OutStr.data();
    const size_t base = page * PAGE_BYTES;
    uint32_t address = START_ADDRESS + uint32_t(base);
    if (base + PAGE_BYTES <= image.size()) {
      for (int COUNTER = 0; COUNTER < PAGE_SIZE; ++COUNTER, p += WRITE_LEN, address += 4) {
        PutWrite(p, address, fwm::LoadLe32(image.data() + base + COUNTER * 4));
      }
    } else {
      for (int COUNTER = 0; COUNTER < PAGE_SIZE; ++COUNTER, p += WRITE_LEN, address += 4)
        PutWrite(p, address, WordAt(image, base + COUNTER * 4));
    }
    out.push_back(std::move(OutStr));
    out.push_back(WriteCommand(REG_EFC0_FCR, FCR_KEY | uint32_t(page) << 8 | FCR_ERASE_WRITE_PAGE));
  }

  out.push_back(WriteCommand(REG_EFC0_FCR, FCR_KEY | GPNVM_BOOT_FROM_FLASH << 8 | FCR_SET_GPNVM));
  if (SecurBit == 1) out.push_back(WriteCommand(REG_EFC0_FCR, FCR_KEY | GPNVM_SECURITY << 8 | FCR_SET_GPNVM));
  return out;
}

}  // namespace bootmon
