#include "app/line/same_board.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/process.h"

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

namespace app {

namespace {

// A terminal's device number belongs to one of the tty drivers /proc/tty/drivers lists (name,
// node, major, minors, type); opening the node to ask would raise a USB port's modem lines.
bool IsTerminal(dev_t number) {
  std::ifstream in("/proc/tty/drivers");
  if (!in) return true;  // cannot tell: the flash will say what is wrong
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, node, minors;
    unsigned major = 0;
    if (!(fields >> name >> node >> major >> minors) || major != ::major(number)) continue;
    const unsigned minor = ::minor(number);
    const size_t dash = minors.find('-');
    const unsigned low = unsigned(std::strtoul(minors.c_str(), nullptr, 10));
    const unsigned high =
        dash == std::string::npos ? low : unsigned(std::strtoul(minors.c_str() + dash + 1, nullptr, 10));
    if (minor >= low && minor <= high) return true;
  }
  return false;
}

std::string HolderText(const std::string& pid) {
  const std::string program = fwm::ProgramName(std::strtol(pid.c_str(), nullptr, 10));
  return program.empty() ? "pid " + pid : program + " (pid " + pid + ")";
}

}  // namespace

NodeKind KindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NodeKind::Missing;
  if (!S_ISCHR(st.st_mode)) return NodeKind::Other;
  // /dev/null and its kind are character devices too; only a terminal is a board's port. A node
  // of the device-emulating test library (number 0:0) is taken as it is.
  if (st.st_rdev == 0) return NodeKind::Terminal;
  return IsTerminal(st.st_rdev) ? NodeKind::Terminal : NodeKind::Other;
}

std::string DescribeNode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISREG(st.st_mode)) return "a plain file";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISCHR(st.st_mode)) return "a character device";
  return "not a device";
}

std::optional<std::string> HolderOf(const std::string& port) {
  struct stat want {};
  if (::stat(port.c_str(), &want) != 0) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  namespace fs = std::filesystem;
  // Qt's serial port locks a port with LCK..<name>, the name relative to /dev with '/' as '_';
  // the file starts with its process id. It names the holder of a port opened the same way
  // even where other processes keep the node open too (the simulated board keeps its side).
  std::string name = port.starts_with("/dev/") ? port.substr(5) : port;
  std::replace(name.begin(), name.end(), '/', '_');
  for (const char* dir : {"/var/lock", "/run/lock", "/tmp", "/var/tmp"}) {
    std::ifstream in(std::string(dir) + "/LCK.." + name);
    long pid = 0;
    if (in && in >> pid && pid > 0 && std::to_string(pid) != self && ::kill(pid_t(pid), 0) == 0)
      return HolderText(std::to_string(pid));
  }
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fd(it->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd;
         fd.increment(fdEc)) {
      struct stat st {};
      if (::stat(fd->path().c_str(), &st) != 0) continue;
      if (S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev && st.st_ino == want.st_ino &&
          st.st_dev == want.st_dev)
        return HolderText(pid);
    }
  }
  return std::nullopt;
}

}  // namespace app
