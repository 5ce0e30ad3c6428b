#pragma once
// Text helpers of the tool's own files and outputs.
//
// Case-blind ASCII for names in files and on the command line: only A-Z and a-z fold, so a
// file written on a machine with another code page or locale matches the same way everywhere.
//
// UTF-8 is read in one place: the JSON events, the filter field's character count, the USB
// string descriptors and the history table's column widths all walk it with DecodeUtf8.
#include <cstddef>
#include <string>
#include <string_view>

namespace fwm {

constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

constexpr bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

constexpr bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && AsciiEqualNoCase(text.substr(0, prefix.size()), prefix);
}

// A text as one field of a tab-separated line, a table cell or a name inside a message line:
// TAB, LF, CR and the backslash itself show as \t, \n, \r and \\, every other control
// character (0x00-0x1F, 0x7F) as \xHH, so the field can neither split the line, drive the
// terminal, nor be read back as something else.
std::string EscapeField(std::string_view text);

// One character of UTF-8 text: its code point and how many bytes it takes. A byte that starts
// no valid sequence (a stray continuation byte, a cut sequence, an overlong form, a surrogate,
// a code point past U+10FFFF) is invalid and one byte long, so a walk goes on after it.
struct Utf8Char {
  char32_t code = 0;
  size_t length = 1;
  bool valid = false;
};
Utf8Char DecodeUtf8(std::string_view text, size_t at);

// The columns a terminal gives the UTF-8 text: East Asian wide and fullwidth characters take
// two, combining marks and zero-width characters none, an invalid byte one (it shows as a
// replacement mark).
size_t DisplayWidth(std::string_view text);

}  // namespace fwm
