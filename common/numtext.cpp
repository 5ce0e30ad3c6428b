#include "common/numtext.h"

#include "common/error.h"

namespace fwm {

namespace {

[[noreturn]] void Bad() {
  throw Error(BAD_HEX_MESSAGE);
}

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 99;
}

}  // namespace

int32_t HexToInt(std::string_view HEX) {
  // "0x" becomes "$" wherever it stands, not only at the front: that is what makes "0x-10"
  // fail (sign after the prefix) while "-0x10" reads as -16.
  std::string text;
  text.reserve(HEX.size());
  for (size_t i = 0; i < HEX.size(); ++i) {
    if (HEX[i] == '0' && i + 1 < HEX.size() && (HEX[i + 1] == 'x' || HEX[i + 1] == 'X')) {
      text += '$';
      ++i;
    } else {
      text += HEX[i];
    }
  }

  std::string_view s = text;
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  if (const std::optional<int32_t> v = ParseNumberText(s)) return *v;
  Bad();
}

std::optional<int32_t> ParseNumberText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }

  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty()) {
    switch (s.front()) {
      case '$':
      case 'x':
      case 'X':
        base = 16;
        break;
      case '%':
        base = 2;
        break;
      case '&':
        base = 8;
        break;
      default:
        break;
    }
    if (base != 10) s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;

  // Base 10 allows one more on the negative side; the other bases cover all 32 bits.
  const uint64_t limit = base == 10 ? (negative ? 2147483648ull : 2147483647ull) : 0xFFFFFFFFull;
  uint64_t value = 0;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (value > limit) return std::nullopt;
  }

  uint32_t bits = static_cast<uint32_t>(value);
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

std::string IntToHex(int32_t INT) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  // The magnitude is taken in unsigned arithmetic so that INT_MIN gives "-0x80000000",
  // which HexToInt reads back as the same value.
  uint32_t m = static_cast<uint32_t>(INT);
  if (INT < 0) m = 0u - m;
  std::string digits;
  do {
    digits.insert(digits.begin(), DIGITS[m & 0xF]);
    m >>= 4;
  } while (m != 0);
  return (INT < 0 ? "-0x" : "0x") + digits;
}

std::optional<uint32_t> ParseHexDigits(std::string_view text, size_t minDigits, size_t maxDigits) {
  if (text.size() < minDigits || text.size() > maxDigits || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    const int d = DigitValue(c);
    if (d >= 16) return std::nullopt;
    v = v << 4 | uint32_t(d);
  }
  return v;
}

std::string HexId(uint16_t id) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  return {DIGITS[id >> 12 & 0xF], DIGITS[id >> 8 & 0xF], DIGITS[id >> 4 & 0xF], DIGITS[id & 0xF]};
}

}  // namespace fwm
