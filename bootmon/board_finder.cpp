#include "bootmon/board_finder.h"

namespace bootmon {

std::vector<std::string> BoardFinder::DetectAllDevices() {
  std::vector<std::string> ports;
  if (std::optional<std::string> port = DetectDevice()) ports.push_back(std::move(*port));
  return ports;
}

std::optional<uint64_t> BoardFinder::BytesTakenIn(const std::string&) {
  return std::nullopt;
}

void BoardFinder::Released(const std::string&) {}

}  // namespace bootmon
