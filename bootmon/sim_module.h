#pragma once
// The simulated module: the "sim" device-access backend. Lets a user try the tool without
// hardware and lets tests flash through a real serial port and check what landed.
//
// - Boot monitor: a SimMonitor served on the master side of a pseudo-terminal by a thread of
//   its own. The tool's port writes block on the GUI thread, so the monitor must never need
//   that thread. DetectDevice names the slave (e.g. /dev/pts/7), which stays the same for the
//   life of the object: the module keeps the slave open itself, so the tool may close and
//   reopen the port between jobs.
// - Audio device: answers OpenAudioUsb only for the module's default ids
//   (DEVICE_PATH_PREFIX + "vid_%04x&pid_%04x", read as the usb backend reads it), keeps every
//   block it is sent and hands out handles that must be released with CloseHandle.
//
// With DeviceSettings::simDumpDir set, the monitor rewrites flash.bin, pages, gpnvm and errors
// there after each change of its state (see SimMonitor::WriteDump), and each block received
// is written as config-block-<n>.bin, n counting from 1 past the blocks already in the folder,
// so a later run never overwrites what an earlier run received.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bootmon/device_access.h"
#include "bootmon/sim_monitor.h"

namespace bootmon {

class SimModule final : public DeviceAccess {
 public:
  // Throws fwm::Error when no pseudo-terminal can be had or the dump folder cannot be made.
  explicit SimModule(const DeviceSettings& settings = {});
  // Takes in whatever the tool sent that still waits in the terminal (even with reading off)
  // before the board goes away, so a command-line run's last commands reach the dump.
  ~SimModule() override;
  SimModule(const SimModule&) = delete;
  SimModule& operator=(const SimModule&) = delete;

  std::optional<std::string> DetectDevice() override;
  uint32_t OpenAudioUsb(const std::string& devicePath) override;
  size_t WriteUsbData(uint32_t handle, std::span<const uint8_t, CONFIG_BLOCK_SIZE> block) override;
  void CloseHandle(uint32_t handle) override;

  // --- Boot monitor ---
  SimMonitor& Monitor() { return monitor_; }
  const std::string& PortName() const { return portName_; }
  // Off: DetectDevice finds no board, as when the flash was not erased. On by default.
  void SetBootMode(bool on) { bootMode_ = on; }
  // Off: the monitor stops reading, so the tool's writes fill the terminal's buffer and then
  // block, as with a board that hangs. On again: it reads what waited.
  void SetReading(bool on);
  // The board vanishes: both ends of the terminal are closed, the tool's open port fails,
  // and DetectDevice finds nothing from then on. Returns once the serving thread has ended.
  void Hangup();

  // --- Audio device ---
  // Every block written, in order, each as long as the device took.
  std::vector<std::vector<uint8_t>> Blocks() const;
  // The next WriteUsbData takes only the first `bytes` bytes and returns that count.
  void ShortenNextWrite(size_t bytes);
  std::vector<uint32_t> OpenHandles() const;
  size_t OpenCount() const;    // successful OpenAudioUsb calls
  size_t StrayCloses() const;  // CloseHandle calls on a handle that was not open

 private:
  void Serve();
  void Wake();

  const DeviceSettings settings_;
  SimMonitor monitor_;
  std::string portName_;
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> bootMode_{true};
  std::atomic<bool> reading_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> hungUp_{false};
  std::thread server_;

  mutable std::mutex audioMutex_;
  std::vector<std::vector<uint8_t>> blocks_;
  std::set<uint32_t> handles_;
  uint32_t nextHandle_ = 1;
  size_t opens_ = 0;
  size_t strayCloses_ = 0;
  std::optional<size_t> shortWrite_;
  int nextBlockFile_ = 0;  // 0: not yet looked at the dump folder
};

}  // namespace bootmon
