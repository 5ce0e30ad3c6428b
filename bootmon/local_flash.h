#pragma once
// Flashing a raw image file from the local disk: no download, no decryption, no patch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bootmon/board_finder.h"
#include "bootmon/programmer.h"
#include "common/log.h"

namespace bootmon {

inline constexpr const char* NO_BOARD_LINE = "Please Erase the Device.";

// The whole file as it is stored. Throws fwm::Error naming the file when it cannot be
// opened or read.
std::vector<uint8_t> ReadImageFile(const std::filesystem::path& file);

// An empty regular file would still send the boot commands and leave a board with no
// program: the line "<file> is empty: there is nothing to flash", or nothing.
std::optional<std::string> EmptyImageProblem(const std::filesystem::path& file);

// Logs "Looking for device...", finds the board, resets the progress and names the board
// to the programmer's port, without opening it. Ends (no-board), after "Please Erase the
// Device.", when no board answers. The first steps of every flash job.
JobOutcome FindBoard(BoardFinder& dev, Programmer& programmer, fwm::Log& log);

// FindBoard, then opens the port. Open's error ("Could not open device ...") propagates.
JobOutcome OpenBoardPort(BoardFinder& dev, Programmer& programmer, fwm::Log& log);

// Refuses an empty file (fwm::Error with EmptyImageProblem's line) before anything else; then
// finds the board, opens the port on it, reads the file and starts programming it
// (without the security bit). The port's and the file's errors propagate; the port stays open after them.
JobOutcome FlashLocalFile(const std::filesystem::path& file, BoardFinder& dev, Programmer& programmer,
                          fwm::Log& log);

}  // namespace bootmon
