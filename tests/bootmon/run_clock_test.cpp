// The pump's run time: the steady clock less the spells in which the pump did not run.
#include "bootmon/run_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bootmon::RunClock;

TEST(RunClock, AGapLongerThanAStallCountsAsOneBeat) {
  constexpr int64_t STALL = RunClock::STALL_MS, BEAT = RunClock::BEAT_MS;
  struct Look {
    int64_t wall;
    int64_t run;
    bool stalled;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"beats as they should come", {{1000, 0, false}, {1020, 20, false}, {1041, 41, false}}},
      {"a late timer still counts", {{0, 0, false}, {STALL, STALL, false}, {STALL + 5, STALL + 5, false}}},
      {"a stopped thread does not",
       {{0, 0, false},
        {10, 10, false},
        {10 + STALL + 1, 10 + BEAT, true},
        {30 + STALL + 1, 30 + BEAT, false}}},
      {"a stop of a minute", {{0, 0, false}, {60000, BEAT, true}, {60010, BEAT + 10, false}}},
      // A thread that is late at every look still reaches a deadline: one beat per look.
      {"late at every look",
       {{0, 0, false},
        {STALL + 1, BEAT, true},
        {2 * STALL + 2, 2 * BEAT, true},
        {3 * STALL + 3, 3 * BEAT, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunClock clock;
    for (const Look& look : c.looks) {
      // The clock counts microseconds; the looks are written in milliseconds.
      EXPECT_EQ(clock.Look(look.wall * 1000), look.run * 1000) << look.wall;
      EXPECT_EQ(clock.Stalled(), look.stalled) << look.wall;
    }
  }
}

}  // namespace
