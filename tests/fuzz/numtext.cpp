// Number texts. Whatever reads as a number writes back (IntToHex) to a text that reads as the
// same number; HexToInt agrees with the parser on every text the parser takes and fails with
// the window's message on the rest; bare hex digits read as the same value with a prefix.
#include "common/numtext.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto minDigits = in.ConsumeIntegralInRange<size_t>(0, 10);
  const auto maxDigits = in.ConsumeIntegralInRange<size_t>(0, 10);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::optional<int32_t> v = fwm::ParseNumberText(text);
  if (v) {
    const std::string hex = fwm::IntToHex(*v);
    FUZZ_CHECK(fwm::ParseNumberText(hex) == v);
    FUZZ_CHECK(fwm::HexToInt(hex) == *v);
    FUZZ_CHECK(fwm::HexToInt(text) == *v);
  } else {
    // Blanks around the number are HexToInt's to drop; anything else it must refuse.
    std::string_view trimmed = text;
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 32) trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 32) trimmed.remove_suffix(1);
    try {
      const int32_t w = fwm::HexToInt(text);
      FUZZ_CHECK(fwm::ParseNumberText(trimmed) == w);
    } catch (const fwm::Error& e) {
      FUZZ_CHECK(std::string(e.what()) == fwm::BAD_HEX_MESSAGE);
    }
  }

  const std::optional<uint32_t> digits = fwm::ParseHexDigits(text, minDigits, maxDigits);
  if (digits && !text.empty()) {
    FUZZ_CHECK(text.size() >= minDigits && text.size() <= maxDigits && text.size() <= 8);
    FUZZ_CHECK(fwm::ParseNumberText("0x" + text) == static_cast<int32_t>(*digits));
  }
  return 0;
}
