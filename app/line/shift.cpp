/*
 * Gives the line's faces their plain figures: ShortSlotNames cuts what all slot paths share, and
 * Shift sums up the durations of the boards that ended. Both work from their arguments alone and
 * keep no state between calls.
 */
#include "app/line/shift.h"

#include <algorithm>

namespace app {

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '-' || c == '_' || c == ':';
}

}  // namespace

std::vector<std::string> ShortSlotNames(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  const auto fileName = [](const std::string& p) {
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  };
  if (paths.size() < 2) {
    for (const std::string& p : paths) out.push_back(fileName(p));
    return out;
  }
  // For "/dev/board-1.1/tty" and "/dev/board-1.2/tty" the common start "/dev/board-1." shrinks to
  // "/dev/board-" and the common end is "/tty", which leaves "1.1" and "1.2".
  size_t shortest = paths.front().size();
  for (const std::string& p : paths) shortest = std::min(shortest, p.size());
  size_t prefix = 0;
  while (prefix < shortest && std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
           return p[prefix] == paths.front()[prefix];
         }))
    ++prefix;
  // Back to just after a separator, so that "1.2" is not cut to "2".
  while (prefix > 0 && !IsSeparator(paths.front()[prefix - 1])) --prefix;
  // Bounded by what the prefix leaves of the shortest path, so the two cuts cannot overlap and the
  // length given to substr below cannot wrap under zero.
  size_t suffix = 0;
  while (suffix < shortest - prefix && std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
           return p[p.size() - 1 - suffix] == paths.front()[paths.front().size() - 1 - suffix];
         }))
    ++suffix;
  // Forward to a separator, which the common end then begins with.
  while (suffix > 0 && !IsSeparator(paths.front()[paths.front().size() - suffix])) --suffix;
  for (const std::string& p : paths) {
    const std::string part = p.substr(prefix, p.size() - prefix - suffix);
    out.push_back(part.empty() ? fileName(p) : part);
  }
  return out;
}

ShiftFigures Shift(const std::vector<double>& doneSeconds, const std::vector<double>& failedSeconds,
                   double elapsedSeconds) {
  ShiftFigures f;
  f.done = doneSeconds.size();
  f.failed = failedSeconds.size();
  const size_t ended = f.done + f.failed;
  if (ended == 0) return f;
  f.yieldPercent = 100.0 * double(f.done) / double(ended);
  f.perHour = elapsedSeconds > 0 ? double(ended) * 3600.0 / elapsedSeconds : 0;
  std::vector<double> all = doneSeconds;
  all.insert(all.end(), failedSeconds.begin(), failedSeconds.end());
  std::sort(all.begin(), all.end());
  // An even count takes the mean of the middle two: 10, 20, 30 and 60 give 25. The early return
  // above keeps the list non-empty, which both index forms rely on.
  f.medianSeconds =
      all.size() % 2 ? all[all.size() / 2] : (all[all.size() / 2 - 1] + all[all.size() / 2]) / 2;
  return f;
}

}  // namespace app
