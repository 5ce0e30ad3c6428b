#include "actions/config_writer.h"

#include <cstdio>
#include <string>

#include "actions/config_block.h"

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

std::string Hex4(uint16_t id) {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
  return text;
}

}  // namespace

std::string InitialFilter(uint16_t vid, uint16_t pid) {
  return "vid_" + Hex4(vid) + "&pid_" + Hex4(pid);
}

std::string FilterText(std::string_view typed) {
  std::string text(typed.substr(0, FILTER_MAX_LENGTH));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

  const I2C_ARRAY block = BuildConfigBlock(store, flags);
  const size_t sent = device.WriteUsbData(handle, block);
  if (sent != block.size()) {
    return {"Write failed: " + std::to_string(sent) + " of " + std::to_string(block.size()) + " bytes sent",
            false};
  }
  return {FLASH_UPDATED_TEXT, true};
}

}  // namespace actions
