/*
 * Builds the monitor's text commands and decodes its raw answers, without any I/O: sending and
 * waiting stay with the caller.
 */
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

}  // namespace

std::string ReadWordCommand(uint32_t address) {
  return "w" + Hex8(address) + ",#";
}

std::string FlashCommand(uint8_t command, uint16_t argument) {
  return "W" + Hex8(REG_EFC0_FCR) + "," + Hex8(CommandWord(command, argument)) + "#";
}

uint32_t WordFromAnswer(std::string_view b) {
  uint32_t v = 0;
  // Without the uint8_t cast a byte of 0x80 or more could sign-extend over the higher ones; a
  // short answer leaves its missing bytes zero.
  for (size_t i = 0; i < WORD_ANSWER_BYTES && i < b.size(); ++i) v |= uint32_t(uint8_t(b[i])) << (8 * i);
  return v;
}

std::string PageReadCommands(uint32_t pageAddress) {
  std::string out;
  // One read command is 11 characters: "w", eight digits, "," and "#".
  out.reserve(size_t(PAGE_SIZE) * 11);
  for (int i = 0; i < PAGE_SIZE; ++i) out += ReadWordCommand(pageAddress + uint32_t(i) * 4);
  return out;
}

std::string GetGpnvmCommands() {
  return FlashCommand(FCMD_GET_GPNVM) + ReadWordCommand(REG_EFC0_FRR);
}

std::vector<uint8_t> ImageAsFlashed(std::span<const uint8_t> image) {
  // A full last page still gains another: 256 bytes become 512.
  std::vector<uint8_t> out(FlashPageCount(image.size()) * PAGE_SIZE * 4, 0);
  std::copy(image.begin(), image.end(), out.begin());
  return out;
}

}  // namespace bootmon::protocol
