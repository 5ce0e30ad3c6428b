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
  if (row >= TUSER_OPTIONS::ROWS || column >= TUSER_OPTIONS::COLUMNS) {
    throw std::out_of_range("TUSER_OPTIONS word " + std::to_string(row) + "," + std::to_string(column));
  }
  return row * TUSER_OPTIONS::COLUMNS * 4 + column * 4;
}

}  // namespace

uint32_t TUSER_OPTIONS::Word(size_t row, size_t column) const {
  const size_t at = WordOffset(row, column);
  return fwm::LoadLe32(bytes_.data() + at);
}

void TUSER_OPTIONS::SetWord(size_t row, size_t column, uint32_t value) {
  const size_t at = WordOffset(row, column);
  for (size_t b = 0; b < 4; ++b) bytes_[at + b] = static_cast<uint8_t>(value >> (8 * b));
}

void CollectI2CActions(const std::filesystem::path& store, I2C_ARRAY& BUFFER) {
  const ini::IniFile file(store);
  BUFFER.fill(0);
  TUSER_OPTIONS words(BUFFER);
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
      const uint32_t value = static_cast<uint32_t>(fwm::HexToInt(actions[i].Value)) & 0xFF;
      const uint32_t reg = static_cast<uint32_t>(fwm::HexToInt(actions[i].Register)) & 0xFF;
      const uint32_t addr = static_cast<uint32_t>(fwm::HexToInt(actions[i].Address)) & 0xFF;
      words.SetWord(row, i, addr << 24 | reg << 16 | value);
    }
  }
}

void CollectUserOptions(PUSER_OPTIONS PUSER_CONFIG, const UserFlags& flags) {
  PUSER_CONFIG->SetWord(USER_OPTIONS, UO_PCM_CHANNELS, flags.pcmSwap ? UO_CHANNELS_SWAP : 0);
  PUSER_CONFIG->SetWord(USER_OPTIONS, UO_DSD_CHANNELS, flags.dsdSwap ? UO_CHANNELS_SWAP : 0);
  PUSER_CONFIG->SetWord(USER_OPTIONS, UO_EVENT_MODE, flags.fireEvents ? UO_EVENT_ASYNC : UO_EVENT_SYNC);
}

void CollectUserOptions(I2C_ARRAY& block, const UserFlags& flags) {
  TUSER_OPTIONS view(block);
  CollectUserOptions(&view, flags);
}

I2C_ARRAY BuildConfigBlock(const std::filesystem::path& store, const UserFlags& flags) {
  I2C_ARRAY block{};
  CollectI2CActions(store, block);
  CollectUserOptions(block, flags);
  return block;
}

}  // namespace actions
