#include "app/same_board.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace app {

// Written out rather than std::filesystem::canonical, whose realpath() the device-emulating
// test library wraps with a buffer overrun.
std::string ResolvedPath(const std::string& port) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path done = fs::path(port).is_absolute() ? fs::path("/") : fs::current_path(ec);
  const fs::path given = fs::path(port).relative_path();
  std::vector<fs::path> todo(given.begin(), given.end());
  std::reverse(todo.begin(), todo.end());
  for (int links = 0; !todo.empty();) {
    const fs::path part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    const fs::path target = fs::is_symlink(next, ec) ? fs::read_symlink(next, ec) : fs::path();
    if (target.empty() || ec || ++links > 40) {
      done = next;
      continue;
    }
    if (target.is_absolute()) done = "/";
    const fs::path rest = target.relative_path();
    const std::vector<fs::path> parts(rest.begin(), rest.end());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  }
  return done.lexically_normal().string();
}

namespace {

// A device's number, else its resolved path: what tells two boards apart. A node without a
// number (0:0, which no driver hands out; emulated nodes show it) counts by its path.
std::pair<dev_t, std::string> BoardIdentity(const std::string& port) {
  struct stat st {};
  if (::stat(port.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && st.st_rdev != 0)
    return {st.st_rdev, {}};
  return {0, ResolvedPath(port)};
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
