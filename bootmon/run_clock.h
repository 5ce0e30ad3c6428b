#pragma once
// The pump's own time, by which the monitor's deadlines are counted: the steady clock, less the
// spells in which the pump's thread did not run (a write to a standard output nobody reads, a
// stopped process, a machine too busy to schedule it). The board goes on meanwhile: the answer
// read after such a spell was written before it ended, and a deadline that counted the spell
// would fail the board for the pump's own stop, at the moment the stop ended.
#include <cstdint>

namespace bootmon {

class RunClock {
 public:
  // How often the pump looks at the clock while it awaits an answer: the gaps between its looks
  // are what it can judge, so none may be long while a deadline runs.
  static constexpr int BEAT_MS = 20;
  // A gap between two looks longer than this is a spell in which the pump did not run. Timers on a
  // busy machine come late by tens of ms; a blocked thread or a stopped process stays away far
  // longer. Such a gap counts as one beat: a thread that is late at every beat still reaches its
  // deadlines, only later.
  static constexpr int STALL_MS = 250;

  // The run time in microseconds at wallUs, any monotonic microsecond count (the same for every
  // call); 0 at the first look. A page's busy time is a few ms, so the pump learns it finer than
  // a millisecond.
  int64_t Look(int64_t wallUs);
  // The last look ended a stall. What it finds overdue may be due to the stall alone: the answer
  // that came meanwhile may still wait in the port, to be read in the same turn of the loop.
  bool Stalled() const { return stalled_; }

 private:
  bool looked_ = false;
  bool stalled_ = false;
  int64_t lastWall_ = 0;
  int64_t run_ = 0;
};

}  // namespace bootmon
