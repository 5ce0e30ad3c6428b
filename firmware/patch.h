#pragma once
// The descriptor patch: the product's USB identity (strings, ids, power, feedback interval)
// written into the decrypted CPU image at the offsets the firmware map gives.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/image_buffer.h"
#include "common/log.h"
#include "firmware/firmware_map.h"
#include "params/params.h"

namespace firmware {

// A string descriptor's length byte is 2n + 2; from 127 UTF-16 units on it would wrap.
inline constexpr size_t MAX_DESCRIPTOR_UNITS = 126;

// Applies, in this order, manufacturer, product string, VID, PID, power and feedback
// interval, each only when its field and its offset are both non-empty (VID to feedback
// only when the product string is written), then seeks to 0 and logs "Firmware received".
// Throws fwm::Error on a bad number text ("Please insert a valid Hex Value"), a feedback
// interval without a logarithm, or a string too long for its descriptor; bytes and log
// lines of the patches before that stay.
// Offsets past the end of the image lengthen it; the gap is filled with 0xFF, the value
// of erased flash.
void PatchDescriptors(fwm::ImageBuffer& image, const MapOffsets& offsets, const params::DeviceParams& fields,
                      fwm::Log& log);

// Length byte, 0x03, then the text as UTF-16LE units. field names the text in the error
// thrown for a text of more than MAX_DESCRIPTOR_UNITS units or one that is not UTF-8.
std::vector<uint8_t> StringDescriptor(std::string_view utf8, std::string_view field);

// round(log2(ms * 8)) + 1, the product taken in wrapping signed 32-bit arithmetic.
// Throws fwm::Error when the product is 0 or negative.
int32_t FeedbackCode(int32_t ms);

// Upper-case hex of the low 16 bits, at least two digits: 250 -> "FA", -1 -> "FFFF".
std::string Hex16(int32_t value);

}  // namespace firmware
