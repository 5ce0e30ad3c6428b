/*
 * Checks the text and order of log lines with a fixed clock and a sink that keeps them in memory,
 * then the byte buffer whose reads and writes share one position.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include "common/image_buffer.h"

using namespace fwm;

TEST(Log, StampHasTwoDigitFieldsAndTrailingSpace) {
  VectorLogSink sink;
  FixedClock clock(MakeTime(2026, 3, 1, 9, 5));
  Log log(sink, clock);
  log.PrintLog("Done");
  log.PrintLog("");
  log.Raw("----");
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0], "01/03/2026 09:05 Done");
  EXPECT_EQ(sink.lines[1], "01/03/2026 09:05 ");
  EXPECT_EQ(sink.lines[2], "----");
}

// Seeking past the end is allowed; the write that follows fills the gap, here bytes 0 to 3, with
// zeros.
TEST(ImageBuffer, WritesPastTheEndLengthenWithZerosAndMoveThePosition) {
  ImageBuffer b;
  b.Seek(4);
  const uint8_t word[2] = {0xEF, 0xBE};
  b.Write(word);
  EXPECT_EQ(b.Bytes(), (std::vector<uint8_t>{0, 0, 0, 0, 0xEF, 0xBE}));
  EXPECT_EQ(b.Position(), 6u);
  b.Seek(1);
  b.Write(std::vector<uint8_t>{7});  // inside: overwrites, does not lengthen
  EXPECT_EQ(b.Bytes(), (std::vector<uint8_t>{0, 7, 0, 0, 0xEF, 0xBE}));
  b.Write(std::vector<uint8_t>{});
  EXPECT_EQ(b.Position(), 2u);
}

TEST(ImageBuffer, ReadsStopAtTheEnd) {
  ImageBuffer b(std::vector<uint8_t>{1, 2, 3, 4, 5});
  uint8_t out[4] = {};
  b.Seek(3);
  EXPECT_EQ(b.Read(out), 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(b.Position(), 5u);
  EXPECT_EQ(b.Read(out), 0u);
  // A position beyond the end reads nothing instead of failing.
  b.Seek(9);
  EXPECT_EQ(b.Read(out), 0u);
  b.Clear();
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Position(), 0u);
}
