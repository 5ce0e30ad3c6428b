#pragma once
// The simulated module: the "sim" device-access backend. Lets a user try the tool without
// hardware and lets tests flash through a real serial port and check what landed.
//
// - Boot monitors: bootmon::DeviceSettings::simBoards boards (one by default), each a SimMonitor
//   served on the master side of a pseudo-terminal of its own by a thread of its own. The
//   tool's port writes block on the GUI thread, so a monitor must never need that thread.
//   DetectDevice names the first board's slave (e.g. /dev/pts/7), DetectAllDevices every
//   board's; a name stays the same for the life of the object: the board keeps its slave
//   open itself, so the tool may close and reopen the port between jobs.
// - Audio device: answers OpenAudioUsb only for the module's default ids
//   (bootmon::DEVICE_PATH_PREFIX + "vid_%04x&pid_%04x", read as the usb backend reads it), keeps every
//   block it is sent and hands out handles that must be released with CloseHandle.
//
// Every monitor starts with the busy time bootmon::DeviceSettings::simBusyMs; the faults of
// bootmon::DeviceSettings::simFaults go to board simFaultBoard only (the first by default), so a run
// on several boards shows that one board's fault never reaches the others.
//
// With bootmon::DeviceSettings::simDumpDir set, each monitor rewrites flash.bin, pages, gpnvm and errors
// after each change of its state (see SimMonitor::WriteDump): in simDumpDir itself for one
// board, in simDumpDir/board<k>/ (k from 1) for several. Each block the audio device receives
// is written to simDumpDir as config-block-<n>.bin, n counting from 1 past the blocks already
// in the folder, so a later run never overwrites what an earlier run received.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bootmon/device_access.h"
#include "sim/sim_monitor.h"

namespace sim {

// One simulated board: a boot monitor on its own pseudo-terminal.
class SimBoard {
 public:
  // Throws fwm::Error when no pseudo-terminal can be had.
  SimBoard(uint32_t flashSize, const std::filesystem::path& dumpDir);
  // Takes in whatever the tool sent that still waits in the terminal (even with reading off)
  // before the board goes away, so a command-line run's last commands reach the dump.
  ~SimBoard();
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  SimMonitor& Monitor() { return monitor_; }
  const std::string& PortName() const { return portName_; }
  // In boot mode and not gone: device detection finds it.
  bool Present() const { return bootMode_ && !hungUp_; }
  // Off: detection finds no board, as when the flash was not erased. On by default.
  void SetBootMode(bool on) { bootMode_ = on; }
  // Off: the monitor stops reading, so the tool's writes fill the terminal's buffer and then
  // block, as with a board that hangs. On again: it reads what waited.
  void SetReading(bool on);
  // The board goes away by itself (hangs up as in Hangup) once it has received this many
  // bytes in all; the bytes up to there are taken in. Nothing: never.
  void SetVanishAfter(std::optional<uint64_t> bytes);
  // The board hangs for good (stops reading, never takes the rest in) once it has received
  // this many bytes in all. Nothing: never.
  void SetStopReadingAfter(std::optional<uint64_t> bytes);
  // The bytes the monitor has taken in from the terminal since the board appeared.
  uint64_t TakenIn() const { return received_; }
  // The board vanishes: both ends of the terminal are closed, the tool's open port fails,
  // and detection finds nothing from then on. Returns once the serving thread has ended.
  void Hangup();
  bool HungUp() const { return hungUp_; }

 private:
  static constexpr uint64_t NEVER = ~uint64_t{0};
  void Serve();
  void Wake();

  SimMonitor monitor_;
  std::string portName_;
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> bootMode_{true};
  std::atomic<bool> reading_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> hungUp_{false};
  std::atomic<uint64_t> vanishAfter_{NEVER};
  std::atomic<uint64_t> stopReadingAfter_{NEVER};
  std::atomic<bool> stalled_{false};   // stopped reading for good (SetStopReadingAfter)
  std::atomic<uint64_t> received_{0};  // written by the serving thread only
  std::thread server_;
};

class SimModule final : public bootmon::DeviceAccess {
 public:
  // Throws fwm::Error when no pseudo-terminal can be had or the dump folder cannot be made.
  explicit SimModule(const bootmon::DeviceSettings& settings = {});
  ~SimModule() override;
  SimModule(const SimModule&) = delete;
  SimModule& operator=(const SimModule&) = delete;

  // The first board that is present, as the usb backend names the first in its order.
  std::optional<std::string> DetectDevice() override;
  // Every present board, in board order.
  std::vector<std::string> DetectAllDevices() override;
  uint32_t OpenAudioUsb(const std::string& devicePath) override;
  size_t WriteUsbData(uint32_t handle, std::span<const uint8_t, bootmon::CONFIG_BLOCK_SIZE> block) override;
  void CloseHandle(uint32_t handle) override;
  // A pseudo-terminal cannot say what its reader has not yet taken (its output queue always
  // reads empty), while a USB serial driver can: the board on that port counts what it read.
  std::optional<uint64_t> BytesTakenIn(const std::string& port) override;

  // --- Boot monitors ---
  size_t BoardCount() const { return boards_.size(); }
  SimBoard& Board(size_t index) { return *boards_.at(index); }  // from 0
  // The first board's, for the usual single-board use (see SimBoard).
  SimMonitor& Monitor() { return boards_.front()->Monitor(); }
  const std::string& PortName() const { return boards_.front()->PortName(); }
  void SetBootMode(bool on) { boards_.front()->SetBootMode(on); }
  void SetReading(bool on) { boards_.front()->SetReading(on); }
  void Hangup() { boards_.front()->Hangup(); }

  // --- Audio device ---
  // Every block written, in order, each as long as the device took.
  std::vector<std::vector<uint8_t>> Blocks() const;
  // The next WriteUsbData takes only the first `bytes` bytes and returns that count.
  void ShortenNextWrite(size_t bytes);
  std::vector<uint32_t> OpenHandles() const;
  size_t OpenCount() const;    // successful OpenAudioUsb calls
  size_t StrayCloses() const;  // CloseHandle calls on a handle that was not open

 private:
  const bootmon::DeviceSettings settings_;
  std::vector<std::unique_ptr<SimBoard>> boards_;

  mutable std::mutex audioMutex_;
  std::vector<std::vector<uint8_t>> blocks_;
  std::set<uint32_t> handles_;
  uint32_t nextHandle_ = 1;
  size_t opens_ = 0;
  size_t strayCloses_ = 0;
  std::optional<size_t> shortWrite_;
  int nextBlockFile_ = 0;  // 0: not yet looked at the dump folder
};

}  // namespace sim
