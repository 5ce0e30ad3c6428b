#pragma once
// What the flashing code reads back from the boot monitor and its flash controller: the
// facts behind the ready-polled pace and the verify after flashing, in one place.
//
// In normal mode (after "N#") the monitor answers a word read "w<address>,#" with the 32-bit
// word as 4 raw bytes, little-endian. Its bulk read "R<address>,<count>#" answers zeros when
// it reads straight from flash (a quirk of this monitor family), so flash is read back one
// word at a time. The flash controller sets FRDY in its status register once a command has
// finished; a latch write or a command sent before that is lost or corrupts the page.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bootmon/builder.h"

namespace bootmon::protocol {

inline constexpr const char* NORMAL_MODE_COMMAND = "N#";
inline constexpr std::string_view NORMAL_MODE_ANSWER = "\n\r";  // the monitor's answer to "N#"
inline constexpr size_t WORD_ANSWER_BYTES = 4;

inline constexpr uint32_t REG_EFC0_FSR = 0x400E0808;  // flash status register
inline constexpr uint32_t REG_EFC0_FRR = 0x400E080C;  // flash result register (get-GPNVM answer)
inline constexpr uint32_t FSR_FRDY = 1u << 0;         // the controller is ready for a command
inline constexpr uint32_t FSR_FCMDE = 1u << 1;        // the last command was bad
inline constexpr uint32_t FSR_FLOCKE = 1u << 2;       // the last command hit a locked region
inline constexpr uint32_t FCR_KEY = 0x5A;             // top byte of every flash command
inline constexpr uint32_t FCMD_ERASE_WRITE_PAGE = 0x03;
inline constexpr uint32_t FCMD_SET_GPNVM = 0x0B;
inline constexpr uint32_t FCMD_GET_GPNVM = 0x0D;
inline constexpr uint32_t GPNVM_BOOT_FROM_FLASH = 1;  // the bit every flash job sets

// A page's erase-and-write takes a few ms; 500 ms only trips on a controller that hangs.
inline constexpr int STATUS_TIMEOUT_MS = 500;
// How long one status read may go unanswered. Each read gets the whole of it, however little
// of the busy limit is left: a board that answers "busy" late is still answering.
inline constexpr int STATUS_ANSWER_TIMEOUT_MS = 500;
// The pause between status reads while the controller is busy: a fraction of a page's time.
inline constexpr int STATUS_REPOLL_MS = 1;
// A page of word reads is 64 commands and 256 answer bytes: well under 0.1 s on the link.
inline constexpr int VERIFY_BATCH_TIMEOUT_MS = 2000;
// How long ready pace waits for the answer to "N#" before it goes on without it.
inline constexpr int NORMAL_ANSWER_TIMEOUT_MS = 500;

// "w<address>,#" with the address as eight upper-case hex digits.
std::string ReadWordCommand(uint32_t address);
uint32_t WordFromAnswer(std::string_view fourBytes);

// The flash command a queued string ends with (a write to the command register), if any.
struct FlashCommand {
  uint32_t command = 0;   // FCMD_*
  uint32_t argument = 0;  // the page, or the GPNVM bit
};
std::optional<FlashCommand> FlashCommandAtEnd(std::string_view queued);

// The 64 word reads of one page, as one string.
std::string PageReadCommands(uint32_t pageAddress);
// Writes the get-GPNVM command, then reads its result register.
std::string GetGpnvmCommands();

// The bytes the flash holds after an image is programmed: the image zero-padded to the
// pages the queue writes (size div 256 + 1), starting at START_ADDRESS.
std::vector<uint8_t> ImageAsFlashed(std::span<const uint8_t> image);

}  // namespace bootmon::protocol
