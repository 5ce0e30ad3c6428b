// The text of the log lines that carry a given time stamp, the stamp cut off: what a job said,
// without the monitor's raw answers or the end-of-job rule.
#pragma once

#include <string>
#include <vector>

namespace fwm_test {

inline std::vector<std::string> StampedLines(const std::vector<std::string>& lines,
                                             const std::string& stamp) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(stamp, 0) == 0) out.push_back(l.substr(stamp.size()));
  return out;
}

}  // namespace fwm_test
