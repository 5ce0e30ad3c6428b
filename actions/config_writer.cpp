#include "actions/config_writer.h"

#include <string>

#include "actions/config_block.h"
#include "common/numtext.h"

namespace actions {
namespace {

// Releases the audio-device handle however the write ends, a bad stored text included.
class HandleGuard {
 public:
  HandleGuard(bootmon::DeviceAccess& device, uint32_t handle) : device_(device), handle_(handle) {}
  ~HandleGuard() { device_.CloseHandle(handle_); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

 private:
  bootmon::DeviceAccess& device_;
  uint32_t handle_;
};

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

WriteResult WriteConfig(bootmon::DeviceAccess& device, std::string_view filter,
                        const std::filesystem::path& store, const UserFlags& flags) {
  const std::string path = std::string(bootmon::DEVICE_PATH_PREFIX) + std::string(filter);
  const uint32_t handle = device.OpenAudioUsb(path);
  // The store is read only once a device is there, so a broken store shows only then.
  if (handle == bootmon::INVALID_HANDLE) return {DEVICE_NOT_FOUND_TEXT, false};
  HandleGuard guard(device, handle);

  const ConfigBlock block = BuildConfigBlock(store, flags);
  const size_t sent = device.WriteUsbData(handle, block);
  if (sent != block.size()) {
    return {"Write failed: " + std::to_string(sent) + " of " + std::to_string(block.size()) + " bytes sent",
            false};
  }
  return {FLASH_UPDATED_TEXT, true};
}

}  // namespace actions
