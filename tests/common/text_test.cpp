/*
 * Checks the helpers that make text fit for one-line output and measure it for a terminal.
 * Escaping comes in two strengths: EscapeField for fields that must stay separable, MessageLine
 * for messages that must only stay on one line. DecodeUtf8 and DisplayWidth agree that a bad byte
 * stands alone, one byte long and one column wide. Most tests loop over a table and add the row's
 * name to a failure.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace {

TEST(EscapeField, TabsLineBreaksAndBackslashCannotSplitOrFakeAField) {
  struct Case {
    const char* name;
    std::string text, escaped;
  };
  // "Nul" passes its length, 9, because a string built from the bare literal would end at the zero
  // byte. The "Pr\xC3\xBC" literals are split before "fstand" because a hex escape runs on through
  // every hex digit, and f is one.
  const Case cases[] = {
      {"Plain", "line-1", "line-1"},
      {"Tab", "hall\tA", "hall\\tA"},
      {"LineFeed", "a\nb", "a\\nb"},
      {"CarriageReturn", "a\r\nb", "a\\r\\nb"},
      {"Backslash", "C:\\fw", "C:\\\\fw"},
      // A backslash and a t as typed stay apart from a real TAB.
      {"TypedEscape", "a\\tb", "a\\\\tb"},
      {"Utf8Untouched",
       "Pr\xC3\xBC"
       "fstand",
       "Pr\xC3\xBC"
       "fstand"},
      {"Empty", "", ""},
      // Any other control character could drive the terminal or cut the text where C reads it.
      {"Nul", std::string("h\0.sqlite", 9), "h\\x00.sqlite"},
      {"Escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"Delete", "a\x7f", "a\\x7f"},
      {"Bell", "\x07", "\\x07"},
  };
  for (const Case& c : cases) EXPECT_EQ(fwm::EscapeField(c.text), c.escaped) << c.name;
}

TEST(MessageLine, LineBreaksShowAsEscapesAndNothingElseChanges) {
  EXPECT_EQ(fwm::MessageLine("key \"a\r\nb\""), "key \"a\\r\\nb\"");
  // Tab and backslash stay as they are, unlike in EscapeField.
  EXPECT_EQ(fwm::MessageLine("C:\\fw\tx"), "C:\\fw\tx");
  EXPECT_EQ(fwm::MessageLine("a\nb").find('\n'), std::string::npos);
}

TEST(DecodeUtf8, ValidCharactersAndEveryKindOfBadByte) {
  struct Case {
    const char* name;
    std::string text;
    char32_t code;
    size_t length;
    bool valid;
  };
  // A bad sequence has length 1 however long it looks, so a caller can step over one byte and try
  // again at the next. "Surrogate" would decode to U+D800, and "BeyondUnicode" to U+110000, one
  // past the last code point.
  const Case cases[] = {
      {"Ascii", "A", U'A', 1, true},
      {"TwoBytes", "\xC3\xA9", U'\u00E9', 2, true},
      {"ThreeBytes", "\xE6\xBC\xA2", U'\u6F22', 3, true},
      {"FourBytes", "\xF0\x9D\x94\x98", U'\U0001D518', 4, true},
      {"StrayContinuation", "\x80", 0, 1, false},
      {"CutSequence", "\xE2\x82", 0, 1, false},
      {"Overlong", "\xC0\x80", 0, 1, false},
      {"OverlongThree", "\xE0\x80\x80", 0, 1, false},
      {"Surrogate", "\xED\xA0\x80", 0, 1, false},
      {"BeyondUnicode", "\xF4\x90\x80\x80", 0, 1, false},
      {"NoLead", "\xFF", 0, 1, false},
  };
  for (const Case& c : cases) {
    const fwm::Utf8Char got = fwm::DecodeUtf8(c.text, 0);
    EXPECT_EQ(got.valid, c.valid) << c.name;
    EXPECT_EQ(got.length, c.length) << c.name;
    // For a bad byte the table's 0 is only a filler, so the code is not compared.
    if (c.valid) {
      EXPECT_EQ(got.code, c.code) << c.name;
    }
  }
}

TEST(DisplayWidth, ColumnsATerminalGivesTheText) {
  struct Case {
    const char* name;
    std::string text;
    size_t width;
  };
  const Case cases[] = {
      {"Ascii", "line-1", 6},
      {"Latin",
       "Pr\xC3\xBC"
       "fstand",
       9},                                     // ü: two bytes, one column
      {"Combining", "u\xCC\x88", 1},           // u and a combining diaeresis
      {"Cjk", "\xE6\xB5\x8B\xE8\xAF\x95", 4},  // two ideographs, two columns each
      {"Hangul", "\xEA\xB0\x80", 2},
      {"Fullwidth", "\xEF\xBC\xA1", 2},  // fullwidth A
      {"Emoji", "\xF0\x9F\x98\x80", 2},
      {"BadBytesOneEach", "\xFF\xFE", 2},
      {"Empty", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(fwm::DisplayWidth(c.text), c.width) << c.name;
}

TEST(AsciiStartsWithNoCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(fwm::AsciiStartsWithNoCase("VID_1209", "vid_"));
  EXPECT_TRUE(fwm::AsciiStartsWithNoCase("vid_", "VID_"));
  // A text shorter than the prefix is no match and must not be read past its end.
  EXPECT_FALSE(fwm::AsciiStartsWithNoCase("vi", "vid_"));
  // É and é differ in one byte, 0x89 against 0xA9. That is the same 0x20 bit that separates ASCII
  // cases, so folding without a check for letters would match them.
  EXPECT_FALSE(fwm::AsciiStartsWithNoCase("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
