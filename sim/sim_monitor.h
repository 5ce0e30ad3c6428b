#pragma once
// The simulated module's ROM boot monitor: the text protocol and the flash controller behind
// it, without any I/O. SimModule feeds it the bytes that arrive on its pseudo-terminal and
// sends back what Feed returns. All members are safe to call from any thread.
//
// Protocol, each command ended by "#", bytes may arrive split anywhere:
//   N#                normal (non-terminal) mode; answers "\n\r"
//   V#                answers the version text and "\n\r"
//   W<addr>,<val>#    writes a 32-bit word (hex, 1 to 8 digits each); no answer
//   w<addr>,#         reads a word. In normal mode the answer is the word as 4 raw bytes,
//                     little-endian (what a program talking to the monitor reads); in terminal
//                     mode, before "N#", it is the text "0x%08X\n\r" for a person at a terminal.
//   R<addr>,<count>#  bulk read: <count> raw bytes from <addr>. Bytes that lie in the flash
//                     read as zeros: monitors of this family answer zeros to bulk reads
//                     straight from the flash, so only word reads can check what was written.
// A protocol error answers one line "ERROR: ...\n\r", is recorded, and the monitor goes on.
//
// The flash controller (EEFC0) as the monitor exposes it:
//   FMR 0x400E0800  mode register, read and written as a plain word
//   FCR 0x400E0804  command register: key 0x5A in bits 31-24, argument (page or GPNVM bit) in
//                   bits 23-8, command in bits 7-0
//   FSR 0x400E0808  status: bit 0 FRDY (ready for a command), bit 1 FCMDE (the last command
//                   was refused: bad key, unknown command, page out of range), bit 2 FLOCKE
//                   (the last command hit a locked region). FCMDE and FLOCKE are cleared when
//                   FSR is read and when a new command is written.
//   FRR 0x400E080C  result register: after get-GPNVM (0x0D) it reads the GPNVM bits
// Start read unique identifier (0x0E) puts the controller in its identifier mode: FRDY reads
// 0, and word reads of FLASH_BASE to FLASH_BASE + 12 answer the chip's four identifier words;
// stop read unique identifier (0x0F) leaves it (FRDY 1 again). A word written into the latch
// or any other flash command while in the mode is a protocol error (the first latch write of
// one stay is reported) and the command is dropped: nothing is programmed in the mode.
// Every monitor has an identifier of its own, drawn at random when it is made.
// Programming a page (write page 0x01, erase-and-write page 0x03), setting or clearing a GPNVM
// bit (0x0B, 0x0C) and erase-all (0x05) keep FRDY at 0 for the busy time (DEFAULT_BUSY_TIME
// unless set). A word written into the flash's latch, or a command written, while FRDY is 0 is
// a protocol error and spoils the operation under way, as on the real chip: the page being
// programmed ends up corrupted (every byte inverted), a GPNVM bit keeps its old value, and the
// command itself is dropped. Only the first stray latch write of one busy spell is reported.
//
// The monitor's own chip constants are written out here on purpose rather than taken from
// bootmon/flash_controller.h: the simulated chip is the oracle a wrong constant there must
// fail against.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_faults.h"

namespace sim {

class SimMonitor {
 public:
  static constexpr uint32_t FLASH_BASE = 0x00080000;
  static constexpr uint32_t FLASH_PAGE_BYTES = 256;
  static constexpr uint32_t EEFC0_FMR = 0x400E0800;  // flash mode register
  static constexpr uint32_t EEFC0_FCR = 0x400E0804;  // flash command register
  static constexpr uint32_t EEFC0_FSR = 0x400E0808;  // flash status register
  static constexpr uint32_t EEFC0_FRR = 0x400E080C;  // flash result register
  static constexpr uint32_t FSR_FRDY = 1u << 0;      // ready for the next command
  static constexpr uint32_t FSR_FCMDE = 1u << 1;     // command refused (bad key or command)
  static constexpr uint32_t FSR_FLOCKE = 1u << 2;    // command on a locked region
  static constexpr uint8_t FCR_KEY = 0x5A;
  static constexpr uint8_t FCMD_WP = 0x01;    // write page (bits can only be cleared)
  static constexpr uint8_t FCMD_EWP = 0x03;   // erase page and write page
  static constexpr uint8_t FCMD_EA = 0x05;    // erase all
  static constexpr uint8_t FCMD_SGPB = 0x0B;  // set GPNVM bit
  static constexpr uint8_t FCMD_CGPB = 0x0C;  // clear GPNVM bit
  static constexpr uint8_t FCMD_GGPB = 0x0D;  // get GPNVM bits (into FRR; no busy time)
  static constexpr uint8_t FCMD_STUI = 0x0E;  // start read unique identifier
  static constexpr uint8_t FCMD_SPUI = 0x0F;  // stop read unique identifier
  using UniqueId = std::array<uint32_t, 4>;
  static constexpr std::chrono::milliseconds DEFAULT_BUSY_TIME{SIM_DEFAULT_BUSY_MS};
  // The longest bulk read answered; a longer count is a protocol error (guards the memory).
  static constexpr uint32_t MAX_BULK_READ = 1024 * 1024;
  static constexpr int GPNVM_BITS = 3;
  // Longer than any well-formed command ("W12345678,12345678" is 18); past this the text
  // is reported as malformed and skipped up to the next "#".
  static constexpr size_t MAX_COMMAND = 32;
  static constexpr const char* VERSION_TEXT = "v1.0 simulated boot monitor";

  // flashSize: bytes of flash from FLASH_BASE, rounded down to whole pages (at least one).
  // dumpDir: when not empty, flash.bin, pages, gpnvm and errors are rewritten there after each
  // change of the monitor's state (see WriteDump).
  explicit SimMonitor(uint32_t flashSize = 256 * 1024, std::filesystem::path dumpDir = {});

  using TimePoint = std::chrono::steady_clock::time_point;
  // FRDY's time comes from here (steady_clock by default); tests hand in a clock they move.
  void SetClock(std::function<TimePoint()> clock);
  // 0 turns the busy time off: the controller is ready again at once.
  void SetBusyTime(std::chrono::microseconds busy);
  void SetFaults(const SimFaults& faults);
  // The identifier this chip answers in the identifier mode (unless zeroUniqueId is set).
  UniqueId UniqueIdWords() const;
  void SetUniqueId(const UniqueId& words);
  // Between STUI and SPUI.
  bool UniqueIdMode() const;

  // Takes received bytes; returns the answer to send back (may be empty).
  std::string Feed(std::string_view bytes);

  // Observable state (copies, taken under the lock).
  std::vector<uint8_t> Flash() const;             // the whole flash; erased bytes are 0xFF
  std::vector<uint32_t> ProgrammedPages() const;  // page numbers in the order they were written
  uint8_t Gpnvm() const;                          // bit n = GPNVM bit n
  bool GpnvmBit(int bit) const { return (Gpnvm() >> bit) & 1; }
  uint32_t ModeRegister() const;
  bool NormalMode() const;
  std::vector<std::string> Errors() const;  // without the "\n\r"
  size_t CommandCount() const;              // every "#"-ended command, errors included
  std::string Received() const;             // every byte ever fed, in order
  uint32_t FlashSize() const { return flashSize_; }
  // FSR as a read would see it now, without clearing its error bits.
  uint32_t Status() const;

  // Blocks until at least n commands were processed or the timeout passed; false on timeout.
  bool WaitForCommands(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void TakeByte(char c, std::string& answer);
  void Execute(const std::string& cmd, std::string& answer);
  bool ExecuteAccess(const std::string& cmd, std::string& answer);
  void AnswerWordRead(uint32_t addr, std::string& answer);
  void WriteWord(uint32_t addr, uint32_t value, std::string& answer);
  uint32_t ReadWord(uint32_t addr) const;
  uint8_t ReadByte(uint32_t addr) const;
  void FlashCommand(uint32_t value, std::string& answer);
  void PageCommand(uint8_t cmd, uint32_t page, std::string& answer);
  void GpnvmCommand(uint8_t cmd, uint32_t bit, std::string& answer);
  void ProgramPage(uint32_t page, uint8_t cmd);
  uint32_t StatusLocked() const;
  bool Busy() const;
  std::string BusyWith() const;
  void SpoilBusyOperation();
  void StartBusy();
  void Fail(const std::string& message, std::string& answer);
  void ClearLatch();
  void WriteDump() const;

  const uint32_t flashSize_;
  const std::filesystem::path dumpDir_;

  mutable std::mutex mutex_;
  mutable std::condition_variable commandsSeen_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> latch_;  // one page; all ones after each commit, as the controller leaves it
  bool latchWritten_ = false;
  std::vector<uint32_t> pages_;
  uint32_t highestPage_ = 0;  // one past the highest page ever programmed
  uint8_t gpnvm_ = 0;
  uint32_t mode_ = 0;
  std::function<TimePoint()> clock_ = [] { return std::chrono::steady_clock::now(); };
  std::chrono::microseconds busyTime_ = DEFAULT_BUSY_TIME;
  SimFaults faults_;
  // The operation that holds FRDY at 0 until busyUntil_ (or for good when stuck_): a page
  // with the bytes it was given, or a GPNVM bit with its value before the command.
  TimePoint busyUntil_{};
  bool stuck_ = false;
  std::optional<uint32_t> busyPage_;
  std::vector<uint8_t> busyPageData_;
  std::optional<int> busyGpnvmBit_;
  bool busyGpnvmWas_ = false;
  bool busyReported_ = false;  // a stray latch write was already reported in this busy spell
  UniqueId uniqueId_{};
  bool uniqueIdMode_ = false;
  bool uniqueIdReported_ = false;  // a latch write in the identifier mode was already reported
  uint32_t errorBits_ = 0;         // FCMDE and FLOCKE as FSR will show them
  uint32_t result_ = 0;            // FRR
  bool normal_ = false;
  std::map<uint32_t, uint32_t> memory_;  // words written outside the flash and its registers
  std::vector<std::string> errors_;
  size_t commands_ = 0;
  std::string pending_;
  bool skipping_ = false;
  std::string received_;
  bool dirty_ = false;  // something the dump shows changed during the current Feed
};

}  // namespace sim
