#pragma once
// The configuration job: sends the configuration block to the running audio device.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "actions/audio_device.h"
#include "actions/store.h"

namespace actions {

inline constexpr size_t FILTER_MAX_LENGTH = 17;  // the device filter holds at most 17 characters
inline constexpr const char* DEVICE_NOT_FOUND_TEXT = "Audio Device Not Found!";
inline constexpr const char* FLASH_UPDATED_TEXT = "Flash updated!";

// "vid_1209&pid_0001": the device filter before the user types one, ids as four lower-case hex digits.
std::string InitialFilter(uint16_t vid, uint16_t pid);
// What the device filter keeps of a typed text, in both faces: A to Z in lower case (other letters stay
// as typed: a device path never holds them, so folding them buys nothing and would make the
// faces differ by locale), at most 17 characters counted as the window's field counts them
// (UTF-16 units: a character beyond U+FFFF counts two).
std::string FilterText(std::string_view typed);

struct WriteResult {
  std::string status;  // the status line the I2C page and the command line show
  bool ok = false;     // true only for "Flash updated!"
};

// The configuration job: opens the device the filter names (not found: "Audio Device Not
// Found!", the store is not read), builds the block (CollectI2CActions, CollectUserOptions),
// sends it in the request of config_request.h and closes the device on every path after a
// successful open. A write that does not deliver all 1024 bytes gives "Write failed: N of 1024
// bytes sent". A bad stored text throws (the device is closed, nothing written).
WriteResult WriteConfig(AudioDevice& device, std::string_view filter, const std::filesystem::path& store,
                        const UserFlags& flags);

}  // namespace actions
