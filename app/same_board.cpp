#include "app/same_board.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

namespace app {

namespace {

// A device's number, else its canonical path: what tells two boards apart. A node without a
// number (0:0, which no driver hands out; emulated nodes show it) counts by its path.
std::pair<dev_t, std::string> BoardIdentity(const std::string& port) {
  struct stat st {};
  if (::stat(port.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && st.st_rdev != 0)
    return {st.st_rdev, {}};
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(port, ec);
  return {0, ec ? std::filesystem::path(port).lexically_normal().string() : canonical.string()};
}

}  // namespace

std::vector<std::string> DistinctBoards(const std::vector<std::string>& ports) {
  std::vector<std::string> out;
  std::set<std::pair<dev_t, std::string>> seen;
  for (const std::string& port : ports)
    if (seen.insert(BoardIdentity(port)).second) out.push_back(port);
  return out;
}

}  // namespace app
