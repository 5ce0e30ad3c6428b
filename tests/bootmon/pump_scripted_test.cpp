// The pump's failure paths on a scripted port: each case has exactly one outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootmon/qt/pump.h"
#include "support/port_pty.h"
#include "support/scripted_port.h"
#include "support/stamped.h"

namespace {

using bootmon::Pump;
using bootmon_test::RunUntil;
using fwm_test::ScriptedPort;

// What the log puts before its own messages under the fixed clock below, day first: MakeTime(2026,
// 1, 2, 3, 4) is 2 January. The two must change together.
const std::string STAMP = "02/01/2026 03:04 ";
// The parentheses matter: with braces the string would hold the two characters 46 and '-', not 46
// hyphens.
const std::string HYPHENS(46, '-');
// The failure cases below number the writes from 1, so with these five entries write 5 is the
// last.
const std::vector<std::string> QUEUE = {"N#", "W00080000,1#", "W00080004,2#", "W400E0804,5A000003#", "G#"};

class ScriptedPump : public testing::Test {
 protected:
  // Each finished signal is appended to results instead of setting a flag, so a job that ended
  // twice would leave two elements and fail the comparison with a one-element vector.
  ScriptedPump() : clock(fwm::MakeTime(2026, 1, 2, 3, 4)), log(sink, clock), pump(port, log) {
    pump.SetInterval(1);
    QObject::connect(&pump, &Pump::finished, [this](bool ok) { results.push_back(ok); });
    port.SetDevice("ttyTEST");
    port.Open();
  }
  // A result left over from an earlier job would satisfy this at once, so a test that starts
  // another job clears results first.
  bool RunToEnd() {
    return RunUntil([this] { return !results.empty(); });
  }
  // Keeps the stamped lines without their stamp; the closing hyphens and blank line drop out, so a
  // test that needs them compares sink.lines.
  std::vector<std::string> Stamped() const { return fwm_test::StampedLines(sink.lines, STAMP); }

  // Members are built in this order: log takes sink and clock, pump takes port and log. Pump must
  // therefore stay below all four, which also means it is destroyed before them.
  ScriptedPort port;
  fwm::VectorLogSink sink;
  fwm::FixedClock clock;
  fwm::Log log;
  Pump pump;
  std::vector<bool> results;
};

TEST_F(ScriptedPump, EveryStringIsWrittenOnceInOrderThenDone) {
  pump.Start(fwm_test::Entries(QUEUE));
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(port.writes, QUEUE);
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(sink.lines,
            (std::vector<std::string>{STAMP + "Start flash programming", STAMP + "Done", HYPHENS, " "}));
  EXPECT_EQ(pump.LastFailure(), "");
  EXPECT_FALSE(port.IsOpen());
}

// A failed write or a lost board at any point of the queue: the rest is dropped, one stamped
// line says why, the port is closed, and no "Done" follows.
TEST_F(ScriptedPump, AFailureAtWriteKEndsTheJobThere) {
  struct Case {
    const char* name;
    size_t failWrite, loseAtWrite;
    std::string line;
  } cases[] = {
      {"first write fails", 1, 0, "Write failed: ttyTEST: scripted write failure"},
      {"middle write fails", 3, 0, "Write failed: ttyTEST: scripted write failure"},
      {"last write fails", 5, 0, "Write failed: ttyTEST: scripted write failure"},
      {"board lost during the first write", 0, 1, "Port lost: ttyTEST: scripted board gone"},
      {"board lost during a middle write", 0, 4, "Port lost: ttyTEST: scripted board gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all the cases, so the counters, log and results are emptied, and the
    // port, which the previous failure closed, is opened again.
    port.writes.clear();
    port.attempts = 0;
    port.failWrite = c.failWrite;
    port.loseAtWrite = c.loseAtWrite;
    port.Open();
    sink.lines.clear();
    results.clear();
    // A failed job leaves the position where it stopped.
    pump.SetPosition(0);

    pump.Start(fwm_test::Entries(QUEUE));
    ASSERT_TRUE(RunToEnd());
    // Exactly one of the two is set, 0 meaning no such failure, so k is the write that goes wrong.
    // For "middle write fails" k is 3: two strings written, three attempts, position 2.
    const size_t k = c.failWrite ? c.failWrite : c.loseAtWrite;
    EXPECT_EQ(port.writes, std::vector<std::string>(QUEUE.begin(), QUEUE.begin() + long(k - 1)));
    EXPECT_EQ(port.attempts, k);
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_EQ(Stamped(), (std::vector<std::string>{"Start flash programming", c.line}));
    EXPECT_EQ(pump.LastFailure(), c.line);
    EXPECT_EQ(pump.Position(), int(k - 1));
    EXPECT_TRUE(pump.Queue().empty());
    EXPECT_FALSE(pump.IsPumping());
    EXPECT_FALSE(port.IsOpen());
  }
}

// "Done" only once the board has everything: what is still queued when the port closes is lost.
TEST_F(ScriptedPump, DoneWaitsForTheOutputToDrain) {
  struct Case {
    const char* name;
    std::optional<std::string> drainFailure;
    bool lose;
    std::string line;
  } cases[] = {
      {"drained", std::nullopt, false, "Done"},
      {"never drains", "9918 bytes not delivered after 30000 ms", false,
       "Write failed: ttyTEST: 9918 bytes not delivered after 30000 ms"},
      {"board lost while draining", std::nullopt, true, "Port lost: ttyTEST: scripted board gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.drainFailure = c.drainFailure;
    port.loseAtDrain = c.lose;
    port.drains = 0;
    port.Open();
    sink.lines.clear();
    results.clear();
    pump.Start(fwm_test::Entries(QUEUE));
    ASSERT_TRUE(RunToEnd());
    // The writes are not cleared between cases and add up to 5, 10 and 15; a remainder would mean
    // that a job stopped partway.
    EXPECT_EQ(port.writes.size() % QUEUE.size(), 0u);
    EXPECT_EQ(port.drains, 1);
    EXPECT_EQ(results, std::vector<bool>{!c.drainFailure && !c.lose});
    EXPECT_EQ(Stamped(), (std::vector<std::string>{"Start flash programming", c.line}));
    EXPECT_FALSE(port.IsOpen());
  }
}

TEST_F(ScriptedPump, BoardLostBetweenTicksEndsTheJobOnce) {
  // Runs once the second write is counted and before the third, so exactly two strings have gone
  // out.
  QObject::connect(&pump, &Pump::progressChanged, [&](int position, int) {
    if (position == 2) port.LoseNow();
  });
  pump.Start(fwm_test::Entries(QUEUE));
  ASSERT_TRUE(RunToEnd());
  // Nothing more may follow: the timer is off and the port closed, so only what is already
  // queued could still arrive.
  EXPECT_FALSE(pump.IsPumping());
  EXPECT_FALSE(port.IsOpen());
  // A second finished signal or log line still waiting would be delivered here and break the exact
  // comparisons below.
  bootmon_test::RunQueuedEvents();
  EXPECT_EQ(port.writes, std::vector<std::string>(QUEUE.begin(), QUEUE.begin() + 2));
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(Stamped(),
            (std::vector<std::string>{"Start flash programming", "Port lost: ttyTEST: scripted board gone"}));
}

TEST_F(ScriptedPump, AnswersBecomeRawLinesAndANewJobClearsTheOldFailure) {
  port.reply = [](std::string_view written) { return written == "N#" ? std::string("\n\r") : std::string(); };
  // The first job gets "N#" out, then fails on its second write and leaves a failure text for the
  // next job to clear.
  port.failWrite = 2;
  pump.Start(fwm_test::Entries(QUEUE));
  ASSERT_TRUE(RunToEnd());
  ASSERT_FALSE(pump.LastFailure().empty());

  port.failWrite = 0;
  port.Open();
  results.clear();
  pump.Start(fwm_test::Entries(QUEUE));
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(pump.LastFailure(), "");
  // The answer is looked up as a whole line without a stamp, control characters included.
  EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), "\n\r"), sink.lines.end());
}

}  // namespace
