#include "firmware/image_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using firmware::CheckVectorTable;
using firmware::ImageFault;
using Bytes = std::vector<uint8_t>;

// An image of `size` bytes whose first two words are sp and reset.
Bytes Image(uint32_t sp, uint32_t reset, size_t size = 0x400) {
  Bytes b(size, 0xFF);
  for (int i = 0; i < 4 && size_t(i) < size; ++i) b[i] = uint8_t(sp >> (8 * i));
  for (int i = 0; i < 4 && 4 + size_t(i) < size; ++i) b[4 + i] = uint8_t(reset >> (8 * i));
  return b;
}

TEST(ImageCheckTest, EachRuleAtItsEdges) {
  struct Case {
    const char* name;
    Bytes image;
    ImageFault fault;
  } cases[] = {
      {"empty (a 204 or an empty 200)", {}, ImageFault::TooShort},
      {"7 bytes of a good table", Image(0x20000000, 0x00000001, 7), ImageFault::TooShort},
      {"typical", Image(0x20008000, 0x00080101), ImageFault::None},
      {"exactly 8 bytes, reset inside them", Image(0x20000000, 0x00080007, 8), ImageFault::None},
      {"stack at the first SRAM byte", Image(0x20000000, 0x00080009), ImageFault::None},
      {"stack at the last SRAM byte", Image(0x200FFFFF, 0x00080009), ImageFault::None},
      {"stack just below SRAM", Image(0x1FFFFFFF, 0x00080009), ImageFault::StackNotInSram},
      {"stack just past SRAM", Image(0x20100000, 0x00080009), ImageFault::StackNotInSram},
      {"stack zero (erased or zeroed)", Image(0x00000000, 0x00080009), ImageFault::StackNotInSram},
      {"stack all ones", Image(0xFFFFFFFF, 0x00080009), ImageFault::StackNotInSram},
      {"reset even", Image(0x20008000, 0x00080100), ImageFault::ResetNotThumb},
      {"reset through the boot alias", Image(0x20008000, 0x00000101), ImageFault::None},
      {"reset at the last byte of the image", Image(0x20008000, 0x000803FF), ImageFault::None},
      {"reset just past the image", Image(0x20008000, 0x00080401), ImageFault::ResetOutsideImage},
      {"reset just past the image, alias", Image(0x20008000, 0x00000401), ImageFault::ResetOutsideImage},
      {"reset below the flash", Image(0x20008000, 0x0007FFFF), ImageFault::ResetOutsideImage},
      {"reset in SRAM", Image(0x20008000, 0x20000101), ImageFault::ResetOutsideImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckVectorTable(c.image), c.fault);
    EXPECT_EQ(firmware::LooksLikeProgram(c.image), c.fault == ImageFault::None);
  }
}

TEST(ImageCheckTest, ShortImagesHaveNoVectorTable) {
  const Bytes good = Image(0x20008000, 0x00080001, 8);
  ASSERT_EQ(CheckVectorTable(good), ImageFault::None);
  for (size_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(CheckVectorTable(Bytes(good.begin(), good.begin() + long(n))), ImageFault::TooShort);
  }
}

// Random bytes, as a wrong pass phrase deciphers to, pass only by chance: the SRAM window is
// 1 MiB of 4 GiB, so a few hundred random tables must all be refused.
TEST(ImageCheckTest, RandomBytesAreRefused) {
  uint32_t x = 12345;
  int passed = 0;
  for (int i = 0; i < 500; ++i) {
    Bytes b(256);
    for (uint8_t& v : b) {
      x = x * 1103515245u + 12345u;
      v = uint8_t(x >> 16);
    }
    passed += firmware::LooksLikeProgram(b);
  }
  EXPECT_EQ(passed, 0);
}

}  // namespace
