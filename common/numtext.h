#pragma once
// Number texts: "0x1A", "$1a", "26", "%11010", "&32", "-0x10" ...
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fwm {

inline constexpr const char* BAD_HEX_MESSAGE = "Please insert a valid Hex Value";

// Reads a number text as a signed 32-bit value. Throws fwm::Error(BAD_HEX_MESSAGE) when the
// text is not a number text.
int32_t HexToInt(std::string_view HEX);

// The number itself, with no blanks around it: an optional sign, an optional base prefix
// ("$", "x", "X", "0x" or "0X" hexadecimal, "%" binary, "&" octal), then digits of that base.
// Decimal stays within the signed 32-bit range; the other bases cover all 32 bits as two's
// complement. Nothing for any other text. HexToInt and the INI reader's integers both end here.
std::optional<int32_t> ParseNumberText(std::string_view text);

// Bare hexadecimal digits (no prefix, no sign, either letter case), minDigits to maxDigits
// of them (at most 8): the ids and addresses of device protocols. Nothing on anything else.
std::optional<uint32_t> ParseHexDigits(std::string_view text, size_t minDigits, size_t maxDigits);

// "0x" / "-0x" followed by the upper-case hex digits of the magnitude, no leading zeros.
std::string IntToHex(int32_t INT);

// A USB id as four lower-case hex digits, zero padded ("1209", "00ab"): how device paths,
// the filter field and the id labels write it.
std::string HexId(uint16_t id);

}  // namespace fwm
