#include "actions/config_writer.h"

#include <string>

#include "actions/config_block.h"
#include "actions/config_request.h"
#include "common/numtext.h"
#include "common/text.h"

namespace actions {
std::string InitialFilter(uint16_t vid, uint16_t pid) {
  return "vid_" + fwm::HexId(vid) + "&pid_" + fwm::HexId(pid);
}

std::string FilterText(std::string_view typed) {
  std::string text;
  size_t units = 0;
  for (size_t i = 0; i < typed.size();) {
    // A byte that starts no character is one of its own, as the window shows it.
    const size_t length = fwm::DecodeUtf8(typed, i).length;
    // Beyond U+FFFF a character takes two of the field's UTF-16 units.
    const size_t weight = length == 4 ? 2 : 1;
    if (units + weight > FILTER_MAX_LENGTH) break;
    units += weight;
    text += fwm::AsciiLower(typed.substr(i, length));
    i += length;
  }
  return text;
}

WriteResult WriteConfig(AudioDevice& device, std::string_view filter, const std::filesystem::path& store,
                        const UserFlags& flags) {
  const std::unique_ptr<ControlTransfer> endpoint = device.Open(filter);
  // The store is read only once a device is there, so a broken store shows only then.
  if (!endpoint) return {DEVICE_NOT_FOUND_TEXT, false};

  const ConfigBlock block = BuildConfigBlock(store, flags);
  const int taken = endpoint->Send(CONFIG_BLOCK_REQUEST_TYPE, CONFIG_BLOCK_REQUEST, CONFIG_BLOCK_VALUE,
                                   CONFIG_BLOCK_INDEX, block, CONFIG_BLOCK_TIMEOUT_MS);
  const size_t sent = taken < 0 ? 0 : static_cast<size_t>(taken);
  if (sent != block.size()) {
    return {"Write failed: " + std::to_string(sent) + " of " + std::to_string(block.size()) + " bytes sent",
            false};
  }
  return {FLASH_UPDATED_TEXT, true};
}

}  // namespace actions
