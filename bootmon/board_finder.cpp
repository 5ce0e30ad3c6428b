#include "bootmon/board_finder.h"

#include <sys/stat.h>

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
    b.port = std::move(port);
    boards.push_back(std::move(b));
  }
  return boards;
}

std::unique_ptr<BoardWatch> BoardFinder::Watch() {
  return nullptr;
}

std::optional<uint64_t> BoardFinder::BytesTakenIn(const std::string&) {
  return std::nullopt;
}

void BoardFinder::Released(const std::string&) {}

std::string NodeIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // A pseudo-terminal's number and inode come back for the next one opened; its change time
  // is when it was made.
  return std::to_string(st.st_rdev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

const char* BackendName(Backend backend) {
  return backend == Backend::Sim ? "sim" : "usb";
}

}  // namespace bootmon
