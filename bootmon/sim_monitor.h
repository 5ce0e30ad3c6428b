#pragma once
// The simulated module's ROM boot monitor: the text protocol and the flash controller behind
// it, without any I/O. SimModule feeds it the bytes that arrive on its pseudo-terminal and
// sends back what Feed returns. All members are safe to call from any thread.
//
// Protocol, each command ended by "#", bytes may arrive split anywhere:
//   N#              normal (non-terminal) mode; answers "\n\r"
//   V#              answers the version text and "\n\r"
//   W<addr>,<val>#  writes a 32-bit word (hex, 1 to 8 digits each); no answer
//   w<addr>,#       reads a word; answers "0x%08X\n\r"
// A protocol error answers one line "ERROR: ...\n\r", is recorded, and the monitor goes on.
//
// The monitor's own chip constants are written out here on purpose rather than taken from the
// command builder: the simulated chip is the oracle a wrong builder constant must fail against.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bootmon {

class SimMonitor {
 public:
  static constexpr uint32_t FLASH_BASE = 0x00080000;
  static constexpr uint32_t FLASH_PAGE_BYTES = 256;
  static constexpr uint32_t EEFC0_FMR = 0x400E0800;  // flash mode register
  static constexpr uint32_t EEFC0_FCR = 0x400E0804;  // flash command register
  static constexpr uint32_t EEFC0_FSR = 0x400E0808;  // flash status register (reads as ready)
  static constexpr uint8_t FCR_KEY = 0x5A;
  static constexpr uint8_t FCMD_WP = 0x01;    // write page (bits can only be cleared)
  static constexpr uint8_t FCMD_EWP = 0x03;   // erase page and write page
  static constexpr uint8_t FCMD_EA = 0x05;    // erase all
  static constexpr uint8_t FCMD_SGPB = 0x0B;  // set GPNVM bit
  static constexpr uint8_t FCMD_CGPB = 0x0C;  // clear GPNVM bit
  static constexpr int GPNVM_BITS = 3;
  // Longer than any well-formed command ("W12345678,12345678" is 18); past this the text
  // is reported as malformed and skipped up to the next "#".
  static constexpr size_t MAX_COMMAND = 32;
  static constexpr const char* VERSION_TEXT = "v1.0 simulated boot monitor";

  // flashSize: bytes of flash from FLASH_BASE, rounded down to whole pages (at least one).
  // dumpDir: when not empty, flash.bin, pages, gpnvm and errors are rewritten there after each
  // change of the monitor's state (see WriteDump).
  explicit SimMonitor(uint32_t flashSize = 256 * 1024, std::filesystem::path dumpDir = {});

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

  // Blocks until at least n commands were processed or the timeout passed; false on timeout.
  bool WaitForCommands(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void Execute(const std::string& cmd, std::string& answer);
  void WriteWord(uint32_t addr, uint32_t value, std::string& answer);
  uint32_t ReadWord(uint32_t addr) const;
  void FlashCommand(uint32_t value, std::string& answer);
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
  bool normal_ = false;
  std::map<uint32_t, uint32_t> memory_;  // words written outside the flash and its registers
  std::vector<std::string> errors_;
  size_t commands_ = 0;
  std::string pending_;
  bool skipping_ = false;
  std::string received_;
  bool dirty_ = false;  // something the dump shows changed during the current Feed
};

}  // namespace bootmon
