#pragma once
// What the flashing code reads back from the boot monitor and its flash controller: the
// facts behind the ready-polled pace and the verify after flashing, in one place.
//
// In normal mode (after "N#") the monitor answers a word read "w<address>,#" with the 32-bit
// word as 4 raw bytes, little-endian. Its bulk read "R<address>,<count>#" answers zeros when
// it reads straight from flash (a quirk of this monitor family), so flash is read back one
// word at a time. The flash controller itself is described in flash_controller.h.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bootmon/builder.h"
#include "bootmon/flash_controller.h"

namespace bootmon::protocol {

inline constexpr const char* NORMAL_MODE_COMMAND = "N#";
inline constexpr std::string_view NORMAL_MODE_ANSWER = "\n\r";  // the monitor's answer to "N#"
inline constexpr size_t WORD_ANSWER_BYTES = 4;

// The limits below count the pump's run time (run_clock.h): a spell in which the pump's thread
// did not run is not the board's delay.
//
// A page's erase-and-write takes a few ms; 500 ms only trips on a controller that hangs.
inline constexpr int STATUS_TIMEOUT_MS = 500;
// How long one status read may go unanswered. Each read gets the whole of it, however little
// of the busy limit is left: a board that answers "busy" late is still answering.
inline constexpr int STATUS_ANSWER_TIMEOUT_MS = 500;
// A page of word reads is 64 commands and 256 answer bytes: well under 0.1 s on the link.
inline constexpr int VERIFY_BATCH_TIMEOUT_MS = 2000;
// How long ready pace waits for the answer to "N#" before it goes on without it.
inline constexpr int NORMAL_ANSWER_TIMEOUT_MS = 500;
// How long one word read of the unique identifier may go unanswered: a board that says
// nothing has no identifier to give, and the job goes on without it.
inline constexpr int UNIQUE_ID_ANSWER_TIMEOUT_MS = 500;

// "w<address>,#" with the address as eight upper-case hex digits.
std::string ReadWordCommand(uint32_t address);
// "W400E0804,<command word>#": a flash command written to FCR with the key.
std::string FlashCommand(uint8_t command, uint16_t argument = 0);
uint32_t WordFromAnswer(std::string_view fourBytes);

// The 64 word reads of one page, as one string.
std::string PageReadCommands(uint32_t pageAddress);
// Writes the get-GPNVM command, then reads its result register.
std::string GetGpnvmCommands();

// The bytes the flash holds after an image is programmed: the image zero-padded to the
// pages the queue writes (size div 256 + 1), starting at START_ADDRESS.
std::vector<uint8_t> ImageAsFlashed(std::span<const uint8_t> image);

}  // namespace bootmon::protocol
