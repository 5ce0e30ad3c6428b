#include "bootmon/monitor_protocol.h"

#include <algorithm>
#include <cstdio>

namespace bootmon::protocol {

namespace {

std::string Hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// "W<8 hex>,<8 hex>#"
constexpr size_t WRITE_LEN = 19;

}  // namespace

std::string ReadWordCommand(uint32_t address) {
  return "w" + Hex8(address) + ",#";
}

uint32_t WordFromAnswer(std::string_view b) {
  uint32_t v = 0;
  for (size_t i = 0; i < WORD_ANSWER_BYTES && i < b.size(); ++i) v |= uint32_t(uint8_t(b[i])) << (8 * i);
  return v;
}

std::optional<FlashCommand> FlashCommandAtEnd(std::string_view queued) {
  if (queued.size() < WRITE_LEN) return std::nullopt;
  const std::string_view last = queued.substr(queued.size() - WRITE_LEN);
  if (last.substr(0, 10) != "W" + Hex8(REG_EFC0_FCR) + "," || last.back() != '#') return std::nullopt;
  uint32_t value = 0;
  for (char c : last.substr(10, 8)) {
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= uint32_t(c - '0');
    else if (c >= 'A' && c <= 'F')
      value |= uint32_t(c - 'A' + 10);
    else
      return std::nullopt;
  }
  if (value >> 24 != FCR_KEY) return std::nullopt;
  return FlashCommand{value & 0xFF, (value >> 8) & 0xFFFF};
}

std::string PageReadCommands(uint32_t pageAddress) {
  std::string out;
  out.reserve(size_t(PAGE_SIZE) * 11);
  for (int i = 0; i < PAGE_SIZE; ++i) out += ReadWordCommand(pageAddress + uint32_t(i) * 4);
  return out;
}

std::string GetGpnvmCommands() {
  return "W" + Hex8(REG_EFC0_FCR) + "," + Hex8(FCR_KEY << 24 | FCMD_GET_GPNVM) + "#" +
         ReadWordCommand(REG_EFC0_FRR);
}

std::vector<uint8_t> ImageAsFlashed(std::span<const uint8_t> image) {
  std::vector<uint8_t> out(FlashPageCount(image.size()) * PAGE_SIZE * 4, 0);
  std::copy(image.begin(), image.end(), out.begin());
  return out;
}

}  // namespace bootmon::protocol
