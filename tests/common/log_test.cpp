#include <gtest/gtest.h>

#include "common/image_buffer.h"
#include "common/log.h"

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

TEST(ImageBuffer, WritesPastTheEndLengthenAndWordsReadLittleEndian) {
  ImageBuffer b;
  b.Seek(4);
  b.WriteU16LE(0xBEEF);
  EXPECT_EQ(b.Size(), 6u);
  b.Seek(2);
  EXPECT_EQ(b.ReadU32LE(), 0xBEEF0000u);
  EXPECT_THROW(b.ReadU32LE(), std::runtime_error);
  ImageBuffer c;
  b.Seek(5);
  EXPECT_EQ(c.CopyFrom(b), 6u);  // count 0 copies the whole source from its start
  EXPECT_EQ(c.Bytes(), b.Bytes());
}
