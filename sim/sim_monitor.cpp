#include "sim/sim_monitor.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>

#include "common/numtext.h"
#include "common/replace_file.h"

namespace sim {
namespace {

// Writes whole words into the page latch anywhere the 16-bit page argument of a flash command
// could point, so a page past the end of the flash is reported at its commit ("outside the
// flash") rather than as a stray write on each of its 64 words.
constexpr uint64_t LATCH_WINDOW = uint64_t{0x10000} * SimMonitor::FLASH_PAGE_BYTES;

std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string Hex2(uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The command as the operator should see it in an error line: printable ASCII kept, anything
// else as \xNN, so a stray CR or NUL in the tool's output is visible.
std::string Shown(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

// 1 to 8 hex digits, nothing else.
std::optional<uint32_t> ParseHex(std::string_view text) {
  return fwm::ParseHexDigits(text, 1, 8);
}

// Replaced whole, so an outside reader never sees half a file. A dump that cannot be written
// is only missing: the simulated monitor answers as before.
void WriteFileAtomic(const std::filesystem::path& path, const void* data, size_t size) {
  (void)fwm::ReplaceFile(path, std::string_view(static_cast<const char*>(data), size));
}

void WriteTextAtomic(const std::filesystem::path& path, const std::string& text) {
  WriteFileAtomic(path, text.data(), text.size());
}

// A fresh identifier for each simulated chip, never the all-zeros or all-ones of a chip
// without one, so that two boards (or one board plugged in again) never look alike.
SimMonitor::UniqueId RandomUniqueId() {
  std::random_device random;
  SimMonitor::UniqueId id{};
  do {
    for (uint32_t& w : id) w = static_cast<uint32_t>(random());
  } while (id == SimMonitor::UniqueId{} || id == SimMonitor::UniqueId{~0u, ~0u, ~0u, ~0u});
  return id;
}

}  // namespace

SimMonitor::SimMonitor(uint32_t flashSize, std::filesystem::path dumpDir)
    : flashSize_(std::max(flashSize / FLASH_PAGE_BYTES, 1u) * FLASH_PAGE_BYTES),
      dumpDir_(std::move(dumpDir)),
      flash_(flashSize_, 0xFF),
      latch_(FLASH_PAGE_BYTES, 0xFF),
      uniqueId_(RandomUniqueId()) {}

std::string SimMonitor::Feed(std::string_view bytes) {
  std::string answer;
  size_t before;
  {
    std::lock_guard lock(mutex_);
    before = commands_;
    received_.append(bytes);
    for (char c : bytes) TakeByte(c, answer);
    if (dirty_) {
      WriteDump();
      dirty_ = false;
    }
  }
  if (commands_ != before) commandsSeen_.notify_all();
  return answer;
}

// One byte of a command, which '#' ends. A command longer than MAX_COMMAND is refused at once and
// the rest of it, up to its '#', skipped.
void SimMonitor::TakeByte(char c, std::string& answer) {
  if (c == '#') {
    if (skipping_) {
      skipping_ = false;
    } else {
      ++commands_;
      Execute(pending_, answer);
    }
    pending_.clear();
    return;
  }
  if (skipping_) return;
  pending_ += c;
  if (pending_.size() > MAX_COMMAND) {
    ++commands_;
    Fail("malformed command " + Shown(pending_) + "...", answer);
    pending_.clear();
    skipping_ = true;
  }
}

void SimMonitor::Execute(const std::string& cmd, std::string& answer) {
  if (cmd == "N") {
    normal_ = true;
    answer += "\n\r";
    return;
  }
  if (cmd == "V") {
    answer += VERSION_TEXT;
    answer += "\n\r";
    return;
  }
  const bool access = !cmd.empty() && (cmd[0] == 'W' || cmd[0] == 'w' || cmd[0] == 'R');
  if (access && ExecuteAccess(cmd, answer)) return;
  Fail("malformed command " + Shown(cmd), answer);
}

// "W<address>,<value>", "w<address>,[count]" or "R<address>,<count>"; false when it does not
// parse.
bool SimMonitor::ExecuteAccess(const std::string& cmd, std::string& answer) {
  const size_t comma = cmd.find(',');
  if (comma == std::string::npos) return false;
  const std::optional<uint32_t> addr = ParseHex(std::string_view(cmd).substr(1, comma - 1));
  const std::string_view rest = std::string_view(cmd).substr(comma + 1);
  if (!addr) return false;
  if (cmd[0] == 'W') {
    const std::optional<uint32_t> value = ParseHex(rest);
    if (!value) return false;
    WriteWord(*addr, *value, answer);
    return true;
  }
  if (cmd[0] == 'w') {
    // The count after the comma is what a monitor takes for a word read; it is ignored.
    if (!rest.empty() && !ParseHex(rest)) return false;
    AnswerWordRead(*addr, answer);
    return true;
  }
  const std::optional<uint32_t> count = ParseHex(rest);
  if (!count) return false;
  if (*count > MAX_BULK_READ) {
    Fail("bulk read of " + std::to_string(*count) + " bytes", answer);
    return true;
  }
  for (uint64_t a = *addr; a < uint64_t{*addr} + *count; ++a)
    answer += static_cast<char>(ReadByte(static_cast<uint32_t>(a)));
  return true;
}

void SimMonitor::AnswerWordRead(uint32_t addr, std::string& answer) {
  const uint32_t word = ReadWord(addr);
  // Reading FSR clears its error bits, as on the chip: each refusal is seen once.
  if (addr == EEFC0_FSR) errorBits_ = 0;
  if (normal_) {
    for (int i = 0; i < 4; ++i) answer += static_cast<char>(word >> (8 * i));
  } else {
    answer += Hex8(word) + "\n\r";
  }
}

void SimMonitor::WriteWord(uint32_t addr, uint32_t value, std::string& answer) {
  if (addr >= FLASH_BASE && addr - FLASH_BASE < LATCH_WINDOW) {
    if (addr % 4 != 0) {
      Fail("unaligned write to " + Hex8(addr), answer);
      return;
    }
    if (uniqueIdMode_) {
      if (!uniqueIdReported_) {
        uniqueIdReported_ = true;
        Fail("write to " + Hex8(addr) + " while reading the unique identifier", answer);
      }
      return;
    }
    if (Busy() && !busyReported_) {
      busyReported_ = true;
      Fail("write to " + Hex8(addr) + " while the flash is busy with " + BusyWith(), answer);
      SpoilBusyOperation();
    }
    // The controller's latch is indexed by the offset within a page only; which page it
    // lands in is decided by the commit's argument, not by the address written here.
    size_t at = addr % FLASH_PAGE_BYTES;
    for (int i = 0; i < 4; ++i) latch_[at + i] = static_cast<uint8_t>(value >> (8 * i));
    latchWritten_ = true;
  } else if (addr == EEFC0_FMR) {
    mode_ = value;
  } else if (addr == EEFC0_FCR) {
    FlashCommand(value, answer);
  } else {
    memory_[addr] = value;
  }
}

uint32_t SimMonitor::ReadWord(uint32_t addr) const {
  if (uniqueIdMode_ && addr >= FLASH_BASE && addr - FLASH_BASE < sizeof(UniqueId) && addr % 4 == 0)
    return faults_.zeroUniqueId ? 0 : uniqueId_[(addr - FLASH_BASE) / 4];
  if (addr >= FLASH_BASE && addr - FLASH_BASE + 4 <= flashSize_) {
    size_t at = addr - FLASH_BASE;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{flash_[at + i]} << (8 * i);
    return v;
  }
  if (addr == EEFC0_FMR) return mode_;
  if (addr == EEFC0_FSR) return StatusLocked();
  if (addr == EEFC0_FRR) return result_;
  auto it = memory_.find(addr);
  return it == memory_.end() ? 0 : it->second;
}

uint8_t SimMonitor::ReadByte(uint32_t addr) const {
  // The family's quirk: a bulk read answers zeros for every byte in the flash.
  if (addr >= FLASH_BASE && addr - FLASH_BASE < flashSize_) return 0;
  return static_cast<uint8_t>(ReadWord(addr & ~3u) >> (8 * (addr % 4)));
}

uint32_t SimMonitor::StatusLocked() const {
  return (Busy() || uniqueIdMode_ ? 0 : FSR_FRDY) | errorBits_;
}

bool SimMonitor::Busy() const {
  return stuck_ || clock_() < busyUntil_;
}

std::string SimMonitor::BusyWith() const {
  if (busyPage_) return "page " + std::to_string(*busyPage_);
  if (busyGpnvmBit_) return "GPNVM bit " + std::to_string(*busyGpnvmBit_);
  return "erasing the flash";
}

// What a write that broke into the busy time does to the operation under way: the page comes
// out with every byte inverted (so no image can match it), a GPNVM bit keeps its old value.
void SimMonitor::SpoilBusyOperation() {
  if (busyPage_) {
    auto page = flash_.begin() + static_cast<std::ptrdiff_t>(*busyPage_) * FLASH_PAGE_BYTES;
    std::transform(busyPageData_.begin(), busyPageData_.end(), page,
                   [](uint8_t b) { return static_cast<uint8_t>(~b); });
  } else if (busyGpnvmBit_) {
    const uint8_t bit = static_cast<uint8_t>(1u << *busyGpnvmBit_);
    gpnvm_ = busyGpnvmWas_ ? static_cast<uint8_t>(gpnvm_ | bit) : static_cast<uint8_t>(gpnvm_ & ~bit);
  }
  dirty_ = true;
}

void SimMonitor::StartBusy() {
  busyUntil_ = clock_() + busyTime_;
  busyReported_ = false;
}

void SimMonitor::FlashCommand(uint32_t value, std::string& answer) {
  uint32_t key = value >> 24;
  uint32_t arg = (value >> 8) & 0xFFFF;
  uint32_t cmd = value & 0xFF;
  if (Busy()) {
    Fail("flash command " + Hex8(value) + " while the flash is busy with " + BusyWith(), answer);
    SpoilBusyOperation();
    return;
  }
  // Writing a command clears the error bits of the one before.
  errorBits_ = 0;
  // The controller refuses any command word whose top byte is not the key.
  if (key != FCR_KEY) {
    errorBits_ |= FSR_FCMDE;
    Fail("bad key byte " + Hex2(key), answer);
    return;
  }
  if (uniqueIdMode_ && cmd != FCMD_SPUI) {
    Fail("flash command " + Hex8(value) + " while reading the unique identifier", answer);
    return;
  }
  switch (cmd) {
    case FCMD_STUI:
      uniqueIdMode_ = true;
      uniqueIdReported_ = false;
      return;
    case FCMD_SPUI:
      uniqueIdMode_ = false;
      return;
    case FCMD_WP:
    case FCMD_EWP:
      PageCommand(static_cast<uint8_t>(cmd), arg, answer);
      return;
    case FCMD_EA:
      std::fill(flash_.begin(), flash_.end(), 0xFF);
      busyPage_.reset();
      busyGpnvmBit_.reset();
      StartBusy();
      dirty_ = true;
      return;
    case FCMD_SGPB:
    case FCMD_CGPB:
      GpnvmCommand(static_cast<uint8_t>(cmd), arg, answer);
      return;
    case FCMD_GGPB:
      // A read of the GPNVM bits: the result is there at once, no busy time.
      result_ = gpnvm_;
      return;
    default:
      errorBits_ |= FSR_FCMDE;
      Fail("unsupported flash command " + Hex2(cmd), answer);
  }
}

void SimMonitor::PageCommand(uint8_t cmd, uint32_t page, std::string& answer) {
  if (page >= flashSize_ / FLASH_PAGE_BYTES) {
    errorBits_ |= FSR_FCMDE;
    Fail("page " + std::to_string(page) + " outside the flash", answer);
  } else if (!latchWritten_) {
    Fail("commit of page " + std::to_string(page) + " that was never written", answer);
  } else if (faults_.badCommandPage == page) {
    // The board's faults are not the tool's errors: only FSR tells, as on a real board.
    errorBits_ |= FSR_FCMDE;
  } else if (faults_.lockedPage == page) {
    errorBits_ |= FSR_FLOCKE;
  } else {
    ProgramPage(page, cmd);
  }
  // The controller resets its latch after every page command, whether it succeeded or not.
  ClearLatch();
}

void SimMonitor::GpnvmCommand(uint8_t cmd, uint32_t bit, std::string& answer) {
  if (bit >= GPNVM_BITS) {
    errorBits_ |= FSR_FCMDE;
    Fail("GPNVM bit " + std::to_string(bit) + " does not exist", answer);
    return;
  }
  busyPage_.reset();
  busyGpnvmBit_ = static_cast<int>(bit);
  busyGpnvmWas_ = (gpnvm_ >> bit) & 1;
  if (cmd == FCMD_SGPB) {
    gpnvm_ |= static_cast<uint8_t>(1u << bit);
  } else {
    gpnvm_ &= static_cast<uint8_t>(~(1u << bit));
  }
  StartBusy();
  dirty_ = true;
}

void SimMonitor::ProgramPage(uint32_t page, uint8_t cmd) {
  auto at = flash_.begin() + static_cast<std::ptrdiff_t>(page) * FLASH_PAGE_BYTES;
  if (cmd == FCMD_EWP) {
    std::copy(latch_.begin(), latch_.end(), at);
  } else {
    // Without the erase, programming can only turn ones into zeros.
    std::transform(latch_.begin(), latch_.end(), at, at,
                   [](uint8_t l, uint8_t f) { return static_cast<uint8_t>(l & f); });
  }
  // The bad cell keeps the inverse of whatever was meant for it.
  if (faults_.badByte && *faults_.badByte >= FLASH_BASE) {
    const uint32_t offset = *faults_.badByte - FLASH_BASE;
    if (offset < flashSize_ && offset / FLASH_PAGE_BYTES == page)
      flash_[offset] = static_cast<uint8_t>(~flash_[offset]);
  }
  pages_.push_back(page);
  highestPage_ = std::max(highestPage_, page + 1);
  busyGpnvmBit_.reset();
  busyPage_ = page;
  busyPageData_.assign(at, at + FLASH_PAGE_BYTES);
  StartBusy();
  if (faults_.neverReadyPage == page) stuck_ = true;
  dirty_ = true;
}

void SimMonitor::Fail(const std::string& message, std::string& answer) {
  errors_.push_back("ERROR: " + message);
  answer += errors_.back() + "\n\r";
  dirty_ = true;
}

void SimMonitor::ClearLatch() {
  std::fill(latch_.begin(), latch_.end(), 0xFF);
  latchWritten_ = false;
}

// flash.bin: the flash from FLASH_BASE up to the end of the highest page programmed so far,
// never-programmed bytes 0xFF as in erased flash (empty while nothing was programmed);
// pages: the programmed page numbers, one a line, in order; gpnvm: "GPNVM<n>=<0|1>" lines;
// errors: the protocol errors, one a line.
void SimMonitor::WriteDump() const {
  if (dumpDir_.empty()) return;
  WriteFileAtomic(dumpDir_ / "flash.bin", flash_.data(), size_t{highestPage_} * FLASH_PAGE_BYTES);
  std::string pages;
  for (uint32_t p : pages_) pages += std::to_string(p) + "\n";
  WriteTextAtomic(dumpDir_ / "pages", pages);
  std::string gpnvm;
  for (int b = 0; b < GPNVM_BITS; ++b)
    gpnvm += "GPNVM" + std::to_string(b) + "=" + std::to_string((gpnvm_ >> b) & 1) + "\n";
  WriteTextAtomic(dumpDir_ / "gpnvm", gpnvm);
  std::string errors;
  for (const std::string& e : errors_) errors += e + "\n";
  WriteTextAtomic(dumpDir_ / "errors", errors);
}

void SimMonitor::SetClock(std::function<TimePoint()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void SimMonitor::SetBusyTime(std::chrono::microseconds busy) {
  std::lock_guard lock(mutex_);
  busyTime_ = busy;
}

void SimMonitor::SetFaults(const SimFaults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

SimMonitor::UniqueId SimMonitor::UniqueIdWords() const {
  std::lock_guard lock(mutex_);
  return uniqueId_;
}

void SimMonitor::SetUniqueId(const UniqueId& words) {
  std::lock_guard lock(mutex_);
  uniqueId_ = words;
}

bool SimMonitor::UniqueIdMode() const {
  std::lock_guard lock(mutex_);
  return uniqueIdMode_;
}

std::vector<uint8_t> SimMonitor::Flash() const {
  std::lock_guard lock(mutex_);
  return flash_;
}

std::vector<uint32_t> SimMonitor::ProgrammedPages() const {
  std::lock_guard lock(mutex_);
  return pages_;
}

uint8_t SimMonitor::Gpnvm() const {
  std::lock_guard lock(mutex_);
  return gpnvm_;
}

uint32_t SimMonitor::ModeRegister() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

bool SimMonitor::NormalMode() const {
  std::lock_guard lock(mutex_);
  return normal_;
}

uint32_t SimMonitor::Status() const {
  std::lock_guard lock(mutex_);
  return StatusLocked();
}

std::vector<std::string> SimMonitor::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

size_t SimMonitor::CommandCount() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::string SimMonitor::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool SimMonitor::WaitForCommands(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return commandsSeen_.wait_for(lock, timeout, [&] { return commands_ >= n; });
}

}  // namespace sim
