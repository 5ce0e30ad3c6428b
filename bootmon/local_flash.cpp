#include "bootmon/local_flash.h"

#include "bootmon/builder.h"
#include "common/error.h"
#include "common/input_file.h"

namespace bootmon {

std::vector<uint8_t> ReadImageFile(const std::filesystem::path& file) {
  // The builder refuses a larger image anyway; refusing it here, before reading, keeps a
  // name like /dev/zero or a huge file from filling the memory first.
  const std::string tooLarge = "the boot monitor takes at most " + std::to_string(MAX_IMAGE_SIZE) + " bytes";
  std::vector<uint8_t> bytes = fwm::ReadRegularFile(file, MAX_IMAGE_SIZE, tooLarge);
  return bytes;
}

std::optional<std::string> EmptyImageProblem(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) == 0 && !ec)
    return file.string() + " is empty: there is nothing to flash";
  return std::nullopt;
}

JobOutcome FindBoard(BoardFinder& dev, Programmer& programmer, fwm::Log& log) {
  log.PrintLog("Looking for device...");
  const std::optional<std::string> device = dev.DetectDevice();
  if (!device) {
    log.PrintLog(NO_BOARD_LINE);
    return JobOutcome::Ended(FailCause::NoBoard, NO_BOARD_LINE);
  }
  programmer.SetPosition(0);
  // On a port still open from an earlier run the name waits for the next open.
  programmer.Port().SetDevice(*device);
  return JobOutcome::Started();
}

JobOutcome OpenBoardPort(BoardFinder& dev, Programmer& programmer, fwm::Log& log) {
  JobOutcome found = FindBoard(dev, programmer, log);
  if (found) programmer.Port().Open();
  return found;
}

JobOutcome FlashLocalFile(const std::filesystem::path& file, BoardFinder& dev, Programmer& programmer,
                          fwm::Log& log) {
  if (std::optional<std::string> empty = EmptyImageProblem(file)) throw fwm::Error(*empty);
  if (JobOutcome found = OpenBoardPort(dev, programmer, log); !found) return found;
  programmer.ProgramFlash(fwm::ImageBuffer(ReadImageFile(file)), 0);
  return JobOutcome::Started();
}

}  // namespace bootmon
