/*
 * Builds the block sent to the device by laying the stored actions and the option flags over one
 * byte buffer as little-endian words. BuildConfigBlock collects the actions first, because that
 * pass clears the whole buffer, and puts the options on top. Both passes write through a
 * BlockOptions view, so each offset comes from WordOffset and its bounds check.
 */
#include "actions/config_block.h"

#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "common/numtext.h"
#include "ini/ini_file.h"

namespace actions {
namespace {

size_t WordOffset(size_t row, size_t column) {
  if (row >= BlockOptions::ROWS || column >= BlockOptions::COLUMNS) {
    throw std::out_of_range("BlockOptions word " + std::to_string(row) + "," + std::to_string(column));
  }
  // A row is 16 words of 4 bytes, so row 15, column 10 lands at 15*64 + 10*4 = 1000.
  return row * BlockOptions::COLUMNS * 4 + column * 4;
}

}  // namespace

uint32_t BlockOptions::Word(size_t row, size_t column) const {
  const size_t at = WordOffset(row, column);
  return fwm::LoadLe32(bytes_.data() + at);
}

void BlockOptions::SetWord(size_t row, size_t column, uint32_t value) {
  const size_t at = WordOffset(row, column);
  for (size_t b = 0; b < 4; ++b) bytes_[at + b] = static_cast<uint8_t>(value >> (8 * b));
}

void CollectI2CActions(const std::filesystem::path& store, ConfigBlock& block) {
  const ini::IniFile file(store);
  block.fill(0);
  BlockOptions words(block);
  for (size_t row = 0; row < EVENT_NAMES.size(); ++row) {
    const std::string_view event = EVENT_NAMES[row];
    const std::vector<Action> actions = LoadEvent(file, event);
    for (size_t i = 0; i < actions.size(); ++i) {
      // A hand-edited store may hold more; writing on would spill into the next event's row.
      if (i >= MAX_ACTIONS_PER_EVENT) {
        throw fwm::Error("Event " + std::string(event) + " holds more than " +
                         std::to_string(MAX_ACTIONS_PER_EVENT) +
                         " actions; the configuration block takes at most " +
                         std::to_string(MAX_ACTIONS_PER_EVENT) + " per event");
      }
      // The masks keep a stored number above 0xFF from running into the neighbouring fields of the
      // word.
      const uint32_t value = static_cast<uint32_t>(fwm::HexToInt(actions[i].Value)) & 0xFF;
      const uint32_t reg = static_cast<uint32_t>(fwm::HexToInt(actions[i].Register)) & 0xFF;
      const uint32_t addr = static_cast<uint32_t>(fwm::HexToInt(actions[i].Address)) & 0xFF;
      // Address 0x4E, register 0x20 and value 0x05 make 0x4E200005, which SetWord lays down as the
      // bytes 05 00 20 4E.
      words.SetWord(row, i, addr << 24 | reg << 16 | value);
    }
  }
}

void CollectUserOptions(BlockOptions& options, const UserFlags& flags) {
  // Row 15 is also the row of OnVolumeChange, so these words replace whatever that event stored in
  // slots 10 to 12.
  options.SetWord(USER_OPTIONS, UO_PCM_CHANNELS, flags.pcmSwap ? UO_CHANNELS_SWAP : 0);
  options.SetWord(USER_OPTIONS, UO_DSD_CHANNELS, flags.dsdSwap ? UO_CHANNELS_SWAP : 0);
  options.SetWord(USER_OPTIONS, UO_EVENT_MODE, flags.fireEvents ? UO_EVENT_ASYNC : UO_EVENT_SYNC);
}

void CollectUserOptions(ConfigBlock& block, const UserFlags& flags) {
  BlockOptions view(block);
  CollectUserOptions(view, flags);
}

ConfigBlock BuildConfigBlock(const std::filesystem::path& store, const UserFlags& flags) {
  ConfigBlock block{};
  CollectI2CActions(store, block);
  CollectUserOptions(block, flags);
  return block;
}

}  // namespace actions
