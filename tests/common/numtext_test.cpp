/*
 * Checks the conversion between texts and 32-bit integers: reading signed numbers in several
 * notations, writing them as hexadecimal, and reading bare hex digits. Tables of cases fix the
 * accepted and refused texts, and a sweep then shows that reading undoes writing. Bad number texts
 * raise an error with one fixed message, whereas bad bare digits yield an empty optional.
 */
#include "common/numtext.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/error.h"

using fwm::HexToInt;
using fwm::IntToHex;

namespace {

struct ReadCase {
  const char* text;
  int32_t value;
};

// A prefix selects the base: 0x, x or $ is 16, % is 2, & is 8, none is 10. Prefixed digits fill a
// 32-bit pattern that is then read as signed, so 0xFFFFFFFF is -1, and a minus sign negates the
// result: -0xFFFFFFFF is 1. Decimal texts have to fit the signed range instead.
const ReadCase GOOD_TEXTS[] = {
    {"0x1A", 26},
    {"0X1a", 26},
    {"$1A", 26},
    {"$1a", 26},
    {"x1A", 26},
    {"X1A", 26},
    {" 0x1A ", 26},
    {"\t\r\n0x1A\x01\x1f", 26},
    {"26", 26},
    {"026", 26},
    {"0000000000000000000026", 26},
    {"%11010", 26},
    {"&32", 26},
    {"-0x10", -16},
    {"-$10", -16},
    {"-x10", -16},
    {"-16", -16},
    {"+16", 16},
    {"+0x10", 16},
    {"10", 10},
    {"0", 0},
    {"-0", 0},
    {"0x0", 0},
    {"$00000000000", 0},
    {"0xFFFFFFFF", -1},
    {"0x80000000", INT_MIN},
    {"0x7FFFFFFF", INT_MAX},
    {"-0xFFFFFFFF", 1},
    {"-0x80000000", INT_MIN},
    {"2147483647", INT_MAX},
    {"-2147483648", INT_MIN},
    {"%11111111111111111111111111111111", -1},
    {"&37777777777", -1},
    {"-&1", -1},
    {"0x00000000FF", 255},
};

TEST(HexToInt, ReadsNumberTexts) {
  for (const auto& c : GOOD_TEXTS) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    EXPECT_EQ(HexToInt(c.text), c.value);
  }
}

TEST(HexToInt, RejectsBadTextsWithTheOneMessage) {
  const char* const bad[] = {
      "",
      "   ",
      "0x",
      "$",
      "-",
      "+",
      "-0x",
      "FF",
      "1A",
      "1 0",
      "0x-10",
      "$-10",
      "1.5",
      "--1",
      "+-1",
      "-+1",
      "0x1 A",
      "%2",
      "&8",
      "$G",
      "12a",
      "1h",
      "10x",
      "0x1Ax",
      "0x0x10",
      "00x10",
      "x",
      "%",
      "&",
      "$$1",
      "0x100000000",
      "2147483648",
      "+2147483648",
      "-2147483649",
      "4294967295",
      "%100000000000000000000000000000000",
      "&40000000000",
      "99999999999999999999",
      "1\xa0",
      "\2401",  // a no-break space (octal 240) before the 1: an octal escape stops at three digits
      "1-",
      "0x1A-",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(std::string("text \"") + text + "\"");
    try {
      const int32_t v = HexToInt(text);
      ADD_FAILURE() << "accepted as " << v;
    } catch (const fwm::Error& e) {
      EXPECT_STREQ(e.what(), "Please insert a valid Hex Value");
    }
  }
}

TEST(HexToInt, OnlyCodesUpTo32AreTrimmed) {
  // The explicit length of 6 keeps the NUL characters at both ends in the string.
  EXPECT_EQ(HexToInt(std::string("\0 26 \0", 6)), 26);
  // The literal is split because a hex escape takes every hex digit that follows; unsplit, it
  // would swallow the 26.
  EXPECT_THROW(HexToInt("\x7f"
                        "26"),
               fwm::Error);
}

TEST(IntToHex, WritesUpperCaseMagnitudeWithSignedPrefix) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {
      {0, "0x0"},
      {255, "0xFF"},
      {16, "0x10"},
      {-16, "-0x10"},
      {1, "0x1"},
      {-1, "-0x1"},
      {0xABCDEF, "0xABCDEF"},
      {INT_MAX, "0x7FFFFFFF"},
      {-INT_MAX, "-0x7FFFFFFF"},
      {INT_MIN, "-0x80000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IntToHex(c.value), c.text);
  }
}

TEST(NumberTexts, RoundTripOverTheWholeRange) {
  // Every bit position, its neighbours and both signs, then a coarse stride over all 2^32.
  std::vector<int64_t> values = {INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1, -1, 0, 1};
  for (int bit = 0; bit < 32; ++bit) {
    // 64 bits hold 2^31 and its upper neighbour, which no int32_t can; values outside the range
    // are skipped below.
    const int64_t p = int64_t{1} << bit;
    for (int64_t v : {p - 1, p, p + 1, -p + 1, -p, -p - 1}) values.push_back(v);
  }
  // The counter has to be 64 bits wide as well: a 32-bit one could never exceed INT_MAX and would
  // overflow.
  for (int64_t v = INT_MIN; v <= INT_MAX; v += 65521) values.push_back(v);
  for (int64_t v64 : values) {
    if (v64 < INT_MIN || v64 > INT_MAX) continue;
    const auto v = static_cast<int32_t>(v64);
    ASSERT_EQ(HexToInt(IntToHex(v)), v) << IntToHex(v);
    ASSERT_EQ(HexToInt(std::to_string(v)), v);
  }
}

}  // namespace

TEST(ParseHexDigits, BareDigitsWithinTheirCountOnly) {
  struct Case {
    const char* text;
    // Bounds on the digit count, both inclusive. They do not replace the range check: nine digits
    // pass a maximum of 9 and are still refused, as 0x123456789 does not fit in 32 bits.
    size_t min, max;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"03eb", 4, 4, 0x03EB},
      {"03EB", 4, 4, 0x03EB},
      {"3eb", 4, 4, std::nullopt},
      {"03eb0", 4, 4, std::nullopt},
      {"FFFFFFFF", 1, 8, 0xFFFFFFFFu},
      {"", 1, 8, std::nullopt},
      {"123456789", 1, 9, std::nullopt},
      {"0x10", 1, 8, std::nullopt},
      {"-1", 1, 8, std::nullopt},
      {"1 ", 1, 8, std::nullopt},
      {"g", 1, 8, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(fwm::ParseHexDigits(c.text, c.min, c.max), c.want) << c.text;
}
