#include "bootmon/local_flash.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/error.h"

namespace bootmon {

std::vector<uint8_t> ReadImageFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec))
    throw fwm::Error("Could not read file " + file.string() + ": it is a folder");
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) throw fwm::Error("Could not open file " + file.string() + ": " + std::strerror(errno));

  std::vector<uint8_t> bytes;
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec) bytes.reserve(size_t(size));
  char buf[64 * 1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    if (in.eof()) break;
  }
  if (in.bad()) throw fwm::Error("Could not read file " + file.string());
  return bytes;
}

JobOutcome OpenBoardPort(DeviceAccess& dev, Programmer& programmer, fwm::Log& log) {
  log.PrintLog("Looking for device...");
  const std::optional<std::string> device = dev.DetectDevice();
  if (!device) {
    log.PrintLog(NO_BOARD_LINE);
    return JobOutcome::Ended(NO_BOARD_LINE);
  }
  programmer.SetPosition(0);
  // On a port still open from an earlier run the name waits for the next open.
  programmer.Port().SetDevice(*device);
  programmer.Port().Open();
  return JobOutcome::Started();
}

JobOutcome FlashLocalFile(const std::filesystem::path& file, DeviceAccess& dev, Programmer& programmer,
                          fwm::Log& log) {
  if (JobOutcome found = OpenBoardPort(dev, programmer, log); !found) return found;
  programmer.ProgramFlash(fwm::ImageBuffer(ReadImageFile(file)), 0);
  return JobOutcome::Started();
}

}  // namespace bootmon
