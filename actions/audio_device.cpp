/*
 * Turns a typed device filter into a pair of 16-bit USB ids, checking the fixed layout first so
 * that the hex groups can then be cut out at known offsets.
 */
#include "actions/audio_device.h"

#include "common/numtext.h"
#include "common/text.h"

namespace actions {
namespace {

std::optional<uint16_t> ParseHex4(std::string_view text) {
  if (std::optional<uint32_t> v = fwm::ParseHexDigits(text, 4, 4)) return uint16_t(*v);
  return std::nullopt;
}

}  // namespace

std::optional<UsbIds> ParseUsbFilter(std::string_view filter) {
  // vid_XXXX&pid_YYYY: 17 characters exactly.
  if (filter.size() != 17 || !fwm::AsciiStartsWithNoCase(filter, "vid_") || filter[8] != '&' ||
      !fwm::AsciiStartsWithNoCase(filter.substr(9), "pid_"))
    return std::nullopt;
  // For "vid_1209&pid_0001" the groups at offsets 4 and 13 give 0x1209 and 0x0001.
  std::optional<uint16_t> vid = ParseHex4(filter.substr(4, 4));
  std::optional<uint16_t> pid = ParseHex4(filter.substr(13, 4));
  if (!vid || !pid) return std::nullopt;
  return UsbIds{*vid, *pid};
}

}  // namespace actions
