#include "bootmon/run_clock.h"

namespace bootmon {

int64_t RunClock::Look(int64_t wallMs) {
  const int64_t gap = looked_ ? wallMs - lastWall_ : 0;
  looked_ = true;
  lastWall_ = wallMs;
  stalled_ = gap > STALL_MS;
  if (gap > 0) run_ += stalled_ ? BEAT_MS : gap;
  return run_;
}

}  // namespace bootmon
