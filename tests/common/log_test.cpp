#include "common/log.h"

#include <gtest/gtest.h>

#include "common/error.h"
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

TEST(ImageBuffer, ReadsStopAtTheEndAndCopiesTakeTheSourcePosition) {
  ImageBuffer b(std::vector<uint8_t>{1, 2, 3, 4, 5});
  uint8_t out[4] = {};
  b.Seek(3);
  EXPECT_EQ(b.Read(out), 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(b.Read(out), 0u);
  b.Seek(9);
  EXPECT_EQ(b.Read(out), 0u);

  // A write past the end fills the gap with zeros.
  b.WriteByte(0xAA);
  EXPECT_EQ(b.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0, 0, 0xAA}));

  ImageBuffer dst;
  b.Seek(1);
  EXPECT_EQ(dst.CopyFrom(b, 3), 3u);
  EXPECT_EQ(dst.Bytes(), (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(b.Position(), 4u);
  // More than the source holds from its position: an error, and nothing is copied.
  b.Seek(8);
  EXPECT_THROW(dst.CopyFrom(b, 3), Error);
  EXPECT_EQ(dst.Bytes(), (std::vector<uint8_t>{2, 3, 4}));
}
