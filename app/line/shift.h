#pragma once
// What the line's faces show of a shift, as plain figures: the sockets' short names and the
// shift's counts, yield, rate and median.
#include <cstddef>
#include <string>
#include <vector>

namespace app {

// The --slot paths as the tiles name them: what tells the sockets apart (the parts all of them
// share left out at separators), or the file name for one slot.
std::vector<std::string> ShortSlotNames(const std::vector<std::string>& paths);

// The shift since the window opened: boards only (a held port is no board).
struct ShiftFigures {
  size_t done = 0;
  size_t failed = 0;
  double yieldPercent = 0;   // done of all ended
  double perHour = 0;        // boards ended per hour of the window's time
  double medianSeconds = 0;  // of the boards that ended
};
ShiftFigures Shift(const std::vector<double>& doneSeconds, const std::vector<double>& failedSeconds,
                   double elapsedSeconds);

}  // namespace app
