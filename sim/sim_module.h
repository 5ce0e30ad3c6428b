#pragma once
// The simulated module's boards: the "sim" board finder. Lets a user try the tool without
// hardware and lets tests flash through a real serial port and check what landed. Its audio
// device is sim/sim_audio_device.h.
//
// - Boot monitors: SimSettings::boards boards (one by default), each a SimMonitor served on
//   the master side of a pseudo-terminal of its own by a thread of its own. The tool's port
//   writes block on the GUI thread, so a monitor must never need that thread. DetectDevice
//   names the first board's slave (e.g. /dev/pts/7), DetectAllDevices every board's; a name
//   stays the same for the life of the object: the board keeps its slave open itself, so the
//   tool may close and reopen the port between jobs.
//
// Every monitor starts with the busy time SimSettings::busyMs; the faults of
// SimSettings::faults go to board faultBoard only (the first by default), so a run on several
// boards shows that one board's fault never reaches the others.
//
// With SimSettings::dumpDir set, each monitor rewrites flash.bin, pages, gpnvm and errors after
// each change of its state (see SimMonitor::WriteDump): in dumpDir itself for one board, in
// dumpDir/board<k>/ (k from 1) for several.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bootmon/board_finder.h"
#include "sim/sim_monitor.h"
#include "sim/sim_settings.h"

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

class SimModule final : public bootmon::BoardFinder {
 public:
  // Throws fwm::Error when no pseudo-terminal can be had or the dump folder cannot be made.
  explicit SimModule(const SimSettings& settings = {});
  ~SimModule() override;
  SimModule(const SimModule&) = delete;
  SimModule& operator=(const SimModule&) = delete;

  // The first board that is present, as the usb backend names the first in its order.
  std::optional<std::string> DetectDevice() override;
  // Every present board, in board order.
  std::vector<std::string> DetectAllDevices() override;
  // Every present board, known by its serial (each board made gets the next, so one put in
  // where another was differs even when the system gives it the old port name) and placed by
  // its number ("board 2").
  std::vector<bootmon::FoundBoard> FindBoards() override;
  // A pseudo-terminal cannot say what its reader has not yet taken (its output queue always
  // reads empty), while a USB serial driver can: the board on that port counts what it read.
  std::optional<uint64_t> BytesTakenIn(const std::string& port) override;
  // With SimSettings::replugSeconds: the board on this port goes away (hangs up) and a new
  // board, with a new identifier and a new port, takes its place that many seconds later, as
  // on a production line. Without: nothing.
  void Released(const std::string& port) override;

  // --- Boot monitors ---
  size_t BoardCount() const { return boards_.size(); }
  SimBoard& Board(size_t index) { return *boards_.at(index); }  // from 0
  // The first board's, for the usual single-board use (see SimBoard).
  SimMonitor& Monitor() { return boards_.front()->Monitor(); }
  const std::string& PortName() const { return boards_.front()->PortName(); }
  void SetBootMode(bool on) { boards_.front()->SetBootMode(on); }
  void SetReading(bool on) { boards_.front()->SetReading(on); }
  void Hangup() { boards_.front()->Hangup(); }

 private:
  std::unique_ptr<SimBoard> MakeBoard(size_t k) const;  // board k, from 1
  // The boards whose time to come back has come are replaced by new ones.
  void Replug();

  const SimSettings settings_;
  std::vector<std::unique_ptr<SimBoard>> boards_;
  std::vector<uint64_t> serials_;  // of each board in boards_
  uint64_t made_ = 0;              // boards made so far
  std::vector<std::optional<std::chrono::steady_clock::time_point>> backAt_;
};

}  // namespace sim
