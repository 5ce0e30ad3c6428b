#include "actions/audio_device.h"

#include "common/numtext.h"

namespace actions {
namespace {

std::optional<uint16_t> ParseHex4(std::string_view text) {
  if (std::optional<uint32_t> v = fwm::ParseHexDigits(text, 4, 4)) return uint16_t(*v);
  return std::nullopt;
}

bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<UsbIds> ParseUsbFilter(std::string_view filter) {
  // vid_XXXX&pid_YYYY: 17 characters exactly.
  if (filter.size() != 17 || !StartsWithNoCase(filter, "vid_") || filter[8] != '&' ||
      !StartsWithNoCase(filter.substr(9), "pid_"))
    return std::nullopt;
  std::optional<uint16_t> vid = ParseHex4(filter.substr(4, 4));
  std::optional<uint16_t> pid = ParseHex4(filter.substr(13, 4));
  if (!vid || !pid) return std::nullopt;
  return UsbIds{*vid, *pid};
}

}  // namespace actions
