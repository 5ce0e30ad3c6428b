/*
 * Sums the gaps between looks into run time: a 250 ms gap counts whole, a 300 ms gap as 20 ms.
 */
#include "bootmon/run_clock.h"

namespace bootmon {

int64_t RunClock::Look(int64_t wallUs) {
  const int64_t gap = looked_ ? wallUs - lastWall_ : 0;
  looked_ = true;
  lastWall_ = wallUs;
  stalled_ = gap > int64_t{STALL_MS} * 1000;
  if (gap > 0) run_ += stalled_ ? int64_t{BEAT_MS} * 1000 : gap;
  return run_;
}

}  // namespace bootmon
