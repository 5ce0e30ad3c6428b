#include "actions/config_writer.h"

#include <string>

#include "actions/config_block.h"
#include "actions/config_request.h"
#include "common/numtext.h"

namespace actions {
namespace {

// The length of the UTF-8 sequence at `at`; a byte that starts none (a stray continuation
// byte, a cut or malformed sequence) is one character of its own, as the window shows it.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  if (at + length > text.size()) return 1;
  for (size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
  return length;
}

}  // namespace

std::string InitialFilter(uint16_t vid, uint16_t pid) {
  return "vid_" + fwm::HexId(vid) + "&pid_" + fwm::HexId(pid);
}

std::string FilterText(std::string_view typed) {
  std::string text;
  size_t units = 0;
  for (size_t i = 0; i < typed.size();) {
    const size_t length = Utf8SequenceLength(typed, i);
    const size_t weight = length == 4 ? 2 : 1;
    if (units + weight > FILTER_MAX_LENGTH) break;
    units += weight;
    for (char c : typed.substr(i, length))
      text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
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
