/*
 * Checks the command strings that turn a firmware image into a flash job, and what the sender has
 * to await after each one. A queue is two setup entries, then a page of word writes and its commit
 * for each page, then the boot bit command and, on request, the security bit command. The tests
 * therefore find page p at index 2 + 2p and its commit right after it. Expected pages are spelled
 * out by one helper, while counts and commits are worked out from the image size. The last test
 * holds the size limit that keeps page numbers within the four hex digits of a commit.
 */
#include "bootmon/builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "common/error.h"

namespace {

using bootmon::BuildFlashCommands;

// 64 word writes of one page, each "W<addr>,<value>#"; values from the words given, 0 after.
std::string PageText(uint32_t page, std::vector<std::string> values = {}) {
  std::string s;
  for (uint32_t i = 0; i < 64; ++i) {
    char buf[20];
    // The buffer holds the ten characters of "W", eight address digits and the comma. Word 0 of
    // page 1 gives 0x00080000 + 256 = "W00080100,".
    std::snprintf(buf, sizeof buf, "W%08X,", 0x00080000u + page * 256 + i * 4);
    s += buf;
    s += i < values.size() ? values[i] : "00000000";
    s += '#';
  }
  return s;
}

// One image size with the queue length expected without and with the security command; the second
// is one more than the first, as only that entry is added.
struct CountCase {
  const char* name;
  size_t size;
  size_t stringsPlain;
  size_t stringsSecure;
};

class BuilderCount : public testing::TestWithParam<CountCase> {};

TEST_P(BuilderCount, QueueLengthAndCommitsFollowThePageCount) {
  const CountCase& c = GetParam();
  // The fill byte plays no part: lengths and commits depend on the size alone.
  std::vector<uint8_t> image(c.size, 0xA5);
  const auto plain = BuildFlashCommands(image, 0);
  const auto secure = BuildFlashCommands(image, 1);
  // Asserted, not just expected, because the loop below indexes into the queue by page.
  ASSERT_EQ(plain.size(), c.stringsPlain);
  ASSERT_EQ(secure.size(), c.stringsSecure);

  // The division rounds down and one is added, so 255 bytes make one page but 256 make two, the
  // second without any image bytes.
  const size_t pages = c.size / 256 + 1;
  for (size_t p = 0; p < pages; ++p) {
    SCOPED_TRACE(p);
    // A page is sent whole even when the image ends inside it: 64 words of 19 characters each are
    // 1216.
    EXPECT_EQ(plain[2 + 2 * p].size(), 1216u);
    char commit[32];
    std::snprintf(commit, sizeof commit, "W400E0804,5A%04X03#", unsigned(p));
    EXPECT_EQ(plain[3 + 2 * p], commit);
  }
  EXPECT_EQ(plain.back(), "W400E0804,5A00010B#");
  // The security command has to stay last, after the command for GPNVM bit 1.
  EXPECT_EQ(secure[secure.size() - 2], "W400E0804,5A00010B#");
  EXPECT_EQ(secure.back(), "W400E0804,5A00000B#");
}

// The lengths are 2 + 2 * pages + 1, and one more with the security bit. 1000 bytes make 1000 /
// 256 + 1 = 4 pages, so 11 and 12; 65536 bytes make 257 pages, so 517 and 518.
INSTANTIATE_TEST_SUITE_P(Sizes, BuilderCount,
                         testing::Values(CountCase{"Empty", 0, 5, 6}, CountCase{"OneShortOfAPage", 255, 5, 6},
                                         CountCase{"ExactPageAddsAZeroPage", 256, 7, 8},
                                         CountCase{"ThousandBytes", 1000, 11, 12},
                                         CountCase{"SixtyFourKiB", 65536, 517, 518}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Builder, FourByteImageGivesTheWholeQueue) {
  const std::vector<uint8_t> image = {0x11, 0x22, 0x33, 0x44};
  const std::vector<std::string> expected = {
      "N#W400E0800,00000500#", "W400E0800,00000500#", PageText(0, {"44332211"}),
      "W400E0804,5A000003#",   "W400E0804,5A00010B#",
  };
  EXPECT_EQ(BuildFlashCommands(image, 0), expected);
  // The page string starts and ends as the monitor sees it.
  const std::string page = BuildFlashCommands(image, 0)[2];
  EXPECT_EQ(page.substr(0, 38), "W00080000,44332211#W00080004,00000000#");
  EXPECT_EQ(page.substr(page.size() - 19), "W000800FC,00000000#");
}

// What the pump awaits after each entry in ready pace: the answer to "N#", a ready controller
// after each page commit and each GPNVM command, nothing after the rest. The bytes are the
// command strings, entry for entry.
TEST(Builder, EachEntrySaysWhatToAwaitAfterIt) {
  using bootmon::Await;
  // 300 bytes need two pages, so the queue has 2 + 4 + 2 = 8 entries and shows both page 0 and
  // page 1 as arguments.
  const std::vector<uint8_t> image(300, 0x3C);
  const std::vector<bootmon::QueueEntry> queue = bootmon::BuildFlashQueue(image, 1);
  const std::vector<std::string> strings = BuildFlashCommands(image, 1);
  ASSERT_EQ(queue.size(), strings.size());
  for (size_t i = 0; i < queue.size(); ++i) EXPECT_EQ(queue[i].bytes, strings[i]) << i;

  struct Expected {
    Await after;
    uint32_t argument;
  };
  const std::vector<Expected> expected = {
      {Await::NormalAnswer, 0}, {Await::Nothing, 0},   {Await::Nothing, 0},    {Await::PageReady, 0},
      {Await::Nothing, 0},      {Await::PageReady, 1}, {Await::GpnvmReady, 1}, {Await::GpnvmReady, 0},
  };
  ASSERT_EQ(queue.size(), expected.size());
  for (size_t i = 0; i < queue.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(queue[i].after, expected[i].after);
    // The argument is the page or GPNVM bit number, and it is left unchecked where nothing is
    // awaited.
    if (queue[i].after != Await::Nothing) {
      EXPECT_EQ(queue[i].argument, expected[i].argument);
    }
  }
}

TEST(Builder, EmptyImageIsOnePageOfZeroWords) {
  const auto q = BuildFlashCommands({}, 0);
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[2], PageText(0));
  EXPECT_EQ(q[3], "W400E0804,5A000003#");
}

TEST(Builder, ExactPageImageGetsATrailingZeroPage) {
  std::vector<uint8_t> image(256);
  // Each byte equals its offset, so a swapped or skipped byte shows up in the words: offsets 0 to
  // 3 read as 03020100.
  std::iota(image.begin(), image.end(), uint8_t(0));
  const auto q = BuildFlashCommands(image, 0);
  ASSERT_EQ(q.size(), 7u);
  EXPECT_EQ(q[2].substr(0, 38), "W00080000,03020100#W00080004,07060504#");
  EXPECT_EQ(q[2].substr(q[2].size() - 19), "W000800FC,FFFEFDFC#");
  EXPECT_EQ(q[3], "W400E0804,5A000003#");
  EXPECT_EQ(q[4], PageText(1));
  EXPECT_EQ(q[5], "W400E0804,5A000103#");
}

TEST(Builder, SecondPageOfA260ByteImageHoldsBytes256To259) {
  std::vector<uint8_t> image(260, 0);
  // Offset 256 is the first byte of page 1. The lowest address goes into the lowest digits, so DE
  // AD BE EF is written as EFBEADDE.
  image[256] = 0xDE;
  image[257] = 0xAD;
  image[258] = 0xBE;
  image[259] = 0xEF;
  const auto q = BuildFlashCommands(image, 0);
  ASSERT_EQ(q.size(), 7u);
  EXPECT_EQ(q[2], PageText(0));
  EXPECT_EQ(q[4], PageText(1, {"EFBEADDE"}));
}

struct TailCase {
  const char* name;
  std::vector<uint8_t> image;
  std::vector<std::string> words;
};

class BuilderTail : public testing::TestWithParam<TailCase> {};

// Missing bytes of the last word become its high digits: the tail 05 06 07 of seven bytes is
// written as 00070605. The FF row would also show a byte that was sign-extended when shifted into
// the word.
TEST_P(BuilderTail, PartialLastWordIsZeroPaddedLittleEndian) {
  const auto q = BuildFlashCommands(GetParam().image, 0);
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[2], PageText(0, GetParam().words));
}

INSTANTIATE_TEST_SUITE_P(
    Tails, BuilderTail,
    testing::Values(TailCase{"OneByte", {0x7F}, {"0000007F"}},
                    TailCase{"FiveBytes", {1, 2, 3, 4, 5}, {"04030201", "00000005"}},
                    TailCase{"SevenBytes", {1, 2, 3, 4, 5, 6, 7}, {"04030201", "00070605"}},
                    TailCase{"TopBitSetPrintsEightDigits", {0xFF, 0xFF, 0xFF, 0xFF}, {"FFFFFFFF"}},
                    TailCase{"UpperCaseDigits", {0xAB, 0xCD, 0xEF, 0x0A}, {"0AEFCDAB"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Builder, OnlySecurBitOneQueuesTheSecurityCommand) {
  const std::vector<uint8_t> image(10, 1);
  const auto plain = BuildFlashCommands(image, 0);
  // The value is compared with exactly 1: neither any nonzero value nor one with its lowest bit
  // set, such as -1, may queue the command.
  for (int32_t bit : {0, 2, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(BuildFlashCommands(image, bit), plain);
  }
  auto secure = BuildFlashCommands(image, 1);
  ASSERT_EQ(secure.size(), plain.size() + 1);
  EXPECT_EQ(secure.back(), "W400E0804,5A00000B#");
}

TEST(Builder, PageNumberMustFitSixteenBits) {
  // P = size div 256 + 1 pages, numbered from 0: page 65535 is the last one that fits.
  EXPECT_EQ(bootmon::FlashPageCount(0), 1u);
  // 16777215 / 256 + 1 = 65536 pages, the last numbered 65535 or FFFF. One byte more adds page
  // 65536, which needs a fifth hex digit in the commit.
  EXPECT_EQ(bootmon::FlashPageCount(16 * 1024 * 1024 - 1), 65536u);
  EXPECT_EQ(bootmon::MAX_IMAGE_SIZE, 16u * 1024 * 1024 - 1);
  EXPECT_THROW(bootmon::FlashPageCount(size_t{16} * 1024 * 1024), fwm::Error);
  // SIZE_MAX guards the arithmetic: with a 64-bit size_t the count would be 2 to the power 56,
  // which is 0 when cut to 32 bits.
  EXPECT_THROW(bootmon::FlashPageCount(SIZE_MAX), fwm::Error);

  // The builder refuses before building: 16 MiB of zeros, no queue.
  const std::vector<uint8_t> image(size_t{16} * 1024 * 1024);
  // A try block instead of EXPECT_THROW, because the message is checked too: it has to give the
  // size of the refused image in bytes.
  try {
    BuildFlashCommands(image, 0);
    FAIL() << "an oversize image was accepted";
  } catch (const fwm::Error& e) {
    EXPECT_NE(std::string(e.what()).find("16777216 bytes"), std::string::npos) << e.what();
  }
}

}  // namespace
