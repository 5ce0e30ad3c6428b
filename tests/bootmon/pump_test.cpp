/*
 * Drives the pump over a real pseudo-terminal and compares the bytes that reach the far end with
 * the log, the position and the job's result. The base fixture opens the port on the slave side
 * and collects the finished signals, which RunToEnd waits for while the event loop ticks. Tests
 * that must interfere with a running job do it from a progressChanged handler, that is, between
 * two writes. The derived failure fixture adds one shared check of the state that a failed job
 * leaves behind.
 */
#include "bootmon/qt/pump.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "bootmon/builder.h"
#include "bootmon/qt/qt_boot_port.h"
#include "common/error.h"
#include "support/port_pty.h"
#include "support/scripted_port.h"

namespace {

using bootmon::BuildFlashCommands;
using bootmon::Pump;
using bootmon::QtBootPort;
using bootmon_test::Pty;
using bootmon_test::RunUntil;

const std::string STAMP = "02/01/2026 03:04 ";
const std::string HYPHENS(46, '-');

// Test bytes counting up from 7 and wrapping: index 248 holds 255 and index 249 holds 0, so images
// over 256 bytes cover every byte value.
std::vector<uint8_t> Image(size_t size) {
  std::vector<uint8_t> image(size);
  std::iota(image.begin(), image.end(), uint8_t(7));
  return image;
}

std::string Joined(const std::vector<std::string>& strings) {
  return std::accumulate(strings.begin(), strings.end(), std::string());
}

// The pace and the write limit the board and the operator rely on, before any test shortens them.
TEST(PumpDefaults, TicksEvery50MsAndAWriteGivesUpAfter30s) {
  // Built by hand because the fixture below changes the interval and device that are checked here.
  QtBootPort port;
  fwm::VectorLogSink sink;
  fwm::FixedClock clock(fwm::MakeTime(2026, 1, 2, 3, 4));
  fwm::Log log(sink, clock);
  Pump pump(port, log);
  EXPECT_EQ(pump.Interval(), 50);
  EXPECT_FALSE(pump.IsPumping());
  EXPECT_EQ(port.WriteTimeout(), 30000);
  EXPECT_EQ(port.Device(), "COM15");
  EXPECT_FALSE(port.IsOpen());
}

// A pump on a real pseudo-terminal, ticking every 5 ms, with a fixed log clock.
class PumpTest : public testing::Test {
 protected:
  // The port can open only because pty is declared, and so built, before it; log and pump likewise
  // refer to members declared above them.
  PumpTest() : clock(fwm::MakeTime(2026, 1, 2, 3, 4)), log(sink, clock), pump(port, log) {
    pump.SetInterval(5);
    QObject::connect(&pump, &Pump::finished, [this](bool ok) { results.push_back(ok); });
    port.SetDevice(pty.SlavePath());
    port.Open();
  }

  bool RunToEnd() {
    return RunUntil([this] { return !results.empty(); });
  }

  // Matches whole lines only, so a stamped message must be passed with its STAMP.
  bool Logged(const std::string& line) const {
    return std::find(sink.lines.begin(), sink.lines.end(), line) != sink.lines.end();
  }

  Pty pty;
  QtBootPort port;
  fwm::VectorLogSink sink;
  fwm::FixedClock clock;
  fwm::Log log;
  Pump pump;
  std::vector<bool> results;
};

TEST_F(PumpTest, SendsOneStringPerTickInOrderThenEndsWithDone) {
  const auto image = Image(1000);
  const auto expected = BuildFlashCommands(image, 1);
  ASSERT_EQ(expected.size(), 12u);

  // Each progress step follows one completed write: the bytes of exactly that string
  // must be on the wire by then, and nothing of the next one.
  std::vector<std::string> perTick;
  QObject::connect(&pump, &Pump::progressChanged, [&](int position, int) {
    // The comparison lets each position read once: at position 1 perTick is empty, so the first
    // string's length is read, and a repeated signal for position 1 reads nothing more. The size
    // of perTick is also the index of the next expected string.
    if (position > int(perTick.size())) perTick.push_back(pty.Read(expected[perTick.size()].size()));
  });
  pump.SetPosition(0);
  pump.ProgramFlash(fwm::ImageBuffer(image), 1);
  EXPECT_TRUE(pump.IsPumping());
  EXPECT_EQ(pump.Maximum(), 12);
  ASSERT_TRUE(RunToEnd());

  EXPECT_EQ(perTick, expected);
  // Catches surplus bytes after the last string, which the reads of exact length above would not
  // notice.
  EXPECT_EQ(pty.ReadPending(), "");
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(sink.lines,
            (std::vector<std::string>{STAMP + "Start flash programming", STAMP + "Done", HYPHENS, " "}));
  EXPECT_EQ(pump.Position(), 12);
  EXPECT_EQ(pump.Maximum(), 12);
  EXPECT_FALSE(pump.IsPumping());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_TRUE(pump.Queue().empty());
}

TEST_F(PumpTest, TheImageIsReadFromItsStartWhateverItsPosition) {
  const auto image = Image(600);
  fwm::ImageBuffer held(image);
  // Halfway into the 600 bytes: a queue built from the current position would lack the first 300.
  held.Seek(300);
  pump.ProgramFlash(std::move(held), 0);
  const auto expected = bootmon::BuildFlashQueue(image, 0);
  // No event loop has run since the job was queued, so no tick has taken an entry off yet.
  EXPECT_EQ(std::vector<bootmon::QueueEntry>(pump.Queue().begin(), pump.Queue().end()), expected);
  EXPECT_EQ(pump.Maximum(), int(expected.size()));
}

TEST_F(PumpTest, DoneComesOnTheTickAfterTheLastString) {
  pump.SetInterval(60 * 60 * 1000);  // ticks by hand only
  pump.Start(fwm_test::Entries({"A#", "B#", "C#", "D#", "E#"}));
  // Five ticks send the five strings and still give no result; only the sixth, which finds the
  // queue empty, ends the job.
  for (int tick = 1; tick <= 5; ++tick) {
    pump.SendNext();
    EXPECT_EQ(pump.Position(), tick);
    EXPECT_TRUE(results.empty());
  }
  EXPECT_EQ(pty.Read(10), "A#B#C#D#E#");
  EXPECT_FALSE(Logged(STAMP + "Done"));
  pump.SendNext();
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(sink.lines.back(), " ");
  EXPECT_EQ(pump.Position(), 5);
  EXPECT_EQ(pump.Maximum(), 5);
}

TEST_F(PumpTest, ReceivedChunksBecomeRawLinesAsTheyCame) {
  // The explicit length 6 keeps the bytes after the embedded zero; without it the string would end
  // at "a".
  const std::vector<std::string> chunks = {"\n\r>", std::string("a\0b\xFF\r\n", 6)};
  for (const auto& chunk : chunks) {
    // Each chunk must be logged before the next is written, otherwise both could arrive in one
    // read and become a single line.
    const size_t before = sink.lines.size();
    pty.Write(chunk);
    ASSERT_TRUE(RunUntil([&] { return sink.lines.size() > before; }));
  }
  EXPECT_EQ(sink.lines, chunks);
}

TEST_F(PumpTest, ANewJobWhilePumpingReplacesTheRestAndOneDoneFollows) {
  const auto first = BuildFlashCommands(Image(1000), 0);
  const auto second = BuildFlashCommands(Image(4), 0);
  QObject::connect(&pump, &Pump::progressChanged, [&](int position, int maximum) {
    // The maximum tells the two jobs apart: without that test the second job would start yet
    // another one on reaching position 2.
    if (position == 2 && maximum == int(first.size())) pump.ProgramFlash(fwm::ImageBuffer(Image(4)), 0);
  });
  pump.ProgramFlash(fwm::ImageBuffer(Image(1000)), 0);
  ASSERT_TRUE(RunToEnd());
  // A second "Done" could only come from a further tick: the timer must be off.
  EXPECT_FALSE(pump.IsPumping());
  bootmon_test::RunQueuedEvents();

  // The first job got two strings out before it was replaced; the rest of its queue must not reach
  // the wire.
  const std::string sent = first[0] + first[1] + Joined(second);
  EXPECT_EQ(pty.Read(sent.size()), sent);
  EXPECT_EQ(pty.ReadPending(), "");
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(sink.lines,
            (std::vector<std::string>{STAMP + "Start flash programming", STAMP + "Start flash programming",
                                      STAMP + "Done", HYPHENS, " "}));
  EXPECT_EQ(pump.Maximum(), int(second.size()));
  EXPECT_EQ(pump.Position(), pump.Maximum());
}

TEST_F(PumpTest, ARefusedImageLeavesTheRunningJobAlone) {
  const auto image = Image(300);
  bool refused = false;
  QObject::connect(&pump, &Pump::progressChanged, [&](int position, int) {
    if (position != 1 || refused) return;
    // One byte over the limit. The exception is caught inside the handler, so it never travels
    // through the signal call into the pump.
    EXPECT_THROW(pump.ProgramFlash(fwm::ImageBuffer(std::vector<uint8_t>(bootmon::MAX_IMAGE_SIZE + 1)), 0),
                 fwm::Error);
    refused = true;
  });
  pump.ProgramFlash(fwm::ImageBuffer(image), 0);
  ASSERT_TRUE(RunToEnd());
  EXPECT_TRUE(refused);
  const std::string sent = Joined(BuildFlashCommands(image, 0));
  EXPECT_EQ(pty.Read(sent.size()), sent);
  EXPECT_EQ(pty.ReadPending(), "");
  EXPECT_EQ(results, std::vector<bool>{true});
}

// Failures end the job at once: a stamped line says what failed, no "Done", port closed.
class PumpFailure : public PumpTest {
 protected:
  // Only the start of the last line is compared, since the reason after it can vary; the size
  // check then insists that some reason follows. Calling rfind with position 0 tests for a prefix.
  void ExpectFailedWith(const std::string& prefix) {
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_FALSE(pump.IsPumping());
    EXPECT_TRUE(pump.Queue().empty());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(Logged(STAMP + "Done"));
    EXPECT_FALSE(Logged(HYPHENS));
    ASSERT_FALSE(sink.lines.empty());
    const std::string& last = sink.lines.back();
    EXPECT_EQ(last.rfind(STAMP + prefix, 0), 0u) << last;
    EXPECT_GT(last.size(), STAMP.size() + prefix.size()) << "no reason given";
  }
};

TEST_F(PumpFailure, BoardHangsUpMidJob) {
  QObject::connect(&pump, &Pump::progressChanged, [&](int position, int) {
    if (position == 2) pty.CloseMaster();
  });
  pump.ProgramFlash(fwm::ImageBuffer(Image(1000)), 0);
  ASSERT_TRUE(RunToEnd());
  // Nothing more may follow: with the port closed and the timer off (checked below), only
  // what is already queued could still arrive.
  bootmon_test::RunQueuedEvents();
  // Which notices first depends on the kernel: the read watch or the next write.
  const std::string& last = sink.lines.back();
  const bool lost = last.rfind(STAMP + "Port lost: ", 0) == 0;
  ExpectFailedWith(lost ? "Port lost: " : "Write failed: ");
  // The board went away after two completed writes, and whichever side noticed, the third must not
  // be counted.
  EXPECT_EQ(pump.Position(), 2);
}

TEST_F(PumpFailure, WriteThatNobodyTakesTimesOut) {
  port.SetWriteTimeout(100);  // nobody reads the master: the pty's queue fills after ~15 KB
  // The image has to be larger than what the pty will hold, or every write would succeed with no
  // reader.
  pump.ProgramFlash(fwm::ImageBuffer(Image(size_t{64} * 1024)), 0);
  ASSERT_TRUE(RunToEnd());
  ExpectFailedWith("Write failed: ");
  // The message must name the limit set above, not the default of 30000 ms.
  EXPECT_NE(sink.lines.back().find("took no data for 100 ms"), std::string::npos);
  EXPECT_LT(pump.Position(), pump.Maximum());
}

TEST_F(PumpFailure, PortThatWasNeverOpened) {
  // The fixture has already opened the port, so it is closed again to get a job whose first write
  // has nowhere to go.
  port.Close();
  pump.Start(fwm_test::Entries({"N#"}));
  ASSERT_TRUE(RunToEnd());
  ExpectFailedWith("Write failed: ");
  EXPECT_EQ(pump.Position(), 0);
}

// With no job running there is nothing to finish, so results stays empty, yet the loss is still
// logged and the port closed.
TEST_F(PumpTest, LostPortWhileIdleIsLoggedWithoutEndingAnything) {
  pty.CloseMaster();
  ASSERT_TRUE(RunUntil([&] { return !sink.lines.empty(); }));
  EXPECT_EQ(sink.lines[0].rfind(STAMP + "Port lost: ", 0), 0u) << sink.lines[0];
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
