/*
 * Fallbacks for a backend that finds a single board: FindBoards builds on DetectAllDevices, which
 * builds on DetectDevice, so overriding either of those two also changes what FindBoards returns.
 */
#include "bootmon/board_finder.h"

#include <sys/stat.h>

#include "bootmon/path_watch.h"

namespace bootmon {

std::vector<std::string> BoardFinder::DetectAllDevices() {
  std::vector<std::string> ports;
  if (std::optional<std::string> port = DetectDevice()) ports.push_back(std::move(*port));
  return ports;
}

std::vector<FoundBoard> BoardFinder::FindBoards() {
  std::vector<FoundBoard> boards;
  for (std::string& port : DetectAllDevices()) {
    FoundBoard b;
    b.identity = NodeIdentity(port);
    b.place = port;
    // Moved only once identity and place have been taken from it; sooner, they would read a
    // moved-from string.
    b.port = std::move(port);
    boards.push_back(std::move(b));
  }
  return boards;
}

std::unique_ptr<BoardWatch> BoardFinder::Watch() {
  return nullptr;
}

std::unique_ptr<BoardWatch> BoardFinder::WatchPaths(const std::vector<std::string>& paths) {
  return std::make_unique<PathWatch>(paths);
}

std::optional<uint64_t> BoardFinder::BytesTakenIn(const std::string&) {
  return std::nullopt;
}

void BoardFinder::Released(const std::string&) {}

std::string NodeIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The colon keeps pairs apart: 1 and 23 give "1:23", 12 and 3 give "12:3".
  return std::to_string(st.st_rdev) + ":" + std::to_string(st.st_ino);
}

const char* BackendName(Backend backend) {
  return backend == Backend::Sim ? "sim" : "usb";
}

}  // namespace bootmon
