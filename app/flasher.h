#pragma once
// One place that runs a flash, for the window and the command line alike: it owns the log,
// the board finder, the audio device, the boot monitor's port and the pump, and hands each job
// what it needs.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/audio_device.h"
#include "app/job_record.h"
#include "app/settings.h"
#include "bootmon/board_finder.h"
#include "bootmon/boot_port.h"
#include "bootmon/programmer.h"
#include "common/log.h"
#include "firmware/download.h"
#include "firmware/flash_jobs.h"

namespace bootmon {
class Pump;
}

namespace app {

class BoardSet;

// What tests (and nothing else) replace.
struct Seams {
  const fwm::Clock* clock = nullptr;             // null: the local time
  std::unique_ptr<bootmon::BoardFinder> finder;  // null: the backend the settings choose
  std::unique_ptr<actions::AudioDevice> audio;   // null: the backend the settings choose
  std::unique_ptr<bootmon::BootPort> port;       // null: the serial port
  firmware::DownloadOptions download;            // the waits between download attempts
  int pumpIntervalMs = 0;                        // 0: the pump's own 50 ms
};

class Flasher {
 public:
  // Log lines go to sink, stamped with the seams' clock. Throws when the devices cannot
  // start (a simulated module whose dump folder cannot be made).
  Flasher(const Settings& settings, fwm::LogSink& sink, Seams seams = {});
  ~Flasher();
  Flasher(const Flasher&) = delete;
  Flasher& operator=(const Flasher&) = delete;

  fwm::Log& Log() { return log_; }
  bootmon::BoardFinder& Finder() { return *finder_; }
  actions::AudioDevice& Audio() { return *audio_; }
  bootmon::BootPort& Port() { return *port_; }
  bootmon::Pump& Pump() { return *pump_; }
  // What a job works with: this station's log, board finder and pump (or the board set),
  // and the server.
  firmware::FlashEnv Env();

  // From now on the jobs flash these boards at once, each on its own port and pump, logging
  // with the board's name in front. Empty: the one board the finder finds.
  void UseBoards(const std::vector<std::string>& ports);
  // The boards set by UseBoards; null when the station flashes one board.
  BoardSet* Boards() { return boards_.get(); }

  // FlashCpu hands this to a job whose io has no saveFields of its own.
  void SetFieldsSaver(std::function<bool(std::string* error)> saver) { fieldsSaver_ = std::move(saver); }

  // The three jobs. Each returns how it ended before the pump took over; once started, the
  // pump reports the rest (Pump::finished, Pump::LastCause, Pump::LastFailure). Every board
  // leaves one history record once its job has ended, done or failed (a job that ends early
  // or throws leaves one per board, or one without a port when no board was found).
  bootmon::JobOutcome FlashCpu(firmware::CpuJobIO& io);
  bootmon::JobOutcome FlashCpld(const std::function<void()>& showFirstPage);
  bootmon::JobOutcome FlashFile(const std::filesystem::path& file);

  // Told of each board's end once its record is durable (the command line's result events
  // and warnings on stderr), on this station's thread.
  void OnBoardEnded(JobRecorder::Ended observer) { recorder_->SetObserver(std::move(observer)); }
  // Told of a history warning that comes after the ends it is about ("History spooled").
  void OnHistoryWarning(JobRecorder::Warned observer) { recorder_->OnLateWarning(std::move(observer)); }
  // Before the process exits: every board's end is recorded and told (JobRecorder::Flush).
  void FlushHistory() { recorder_->Flush(); }
  // Ends every board still running as failed with cause interrupted (a signal stopped the run).
  void EndInterrupted(const std::string& reason);

 private:
  class ClockProxy;
  class JobTap;
  bootmon::JobOutcome ExplainNoServer(bootmon::JobOutcome outcome);
  // Runs one job through the tap, recording the boards of a job that ends before its queue.
  bootmon::JobOutcome RunJob(const char* job, std::string version,
                             const std::function<bootmon::JobOutcome(firmware::FlashEnv&)>& run);
  void EndEarly(bootmon::FailCause cause, const std::string& reason);
  void EndBoard(size_t board);  // board: the index in the board set, or 0 for the one pump

  Settings settings_;
  fwm::LogSink& sink_;
  int pumpIntervalMs_ = 0;
  firmware::DownloadOptions download_;
  std::unique_ptr<ClockProxy> clock_;
  fwm::Log log_;
  std::unique_ptr<bootmon::BoardFinder> finder_;
  std::unique_ptr<actions::AudioDevice> audio_;
  std::unique_ptr<bootmon::BootPort> port_;
  std::unique_ptr<bootmon::Pump> pump_;
  std::unique_ptr<BoardSet> boards_;
  std::unique_ptr<JobRecorder> recorder_;
  std::unique_ptr<JobTap> tap_;
  std::vector<bool> running_;  // per board (or the one pump): queued and not yet recorded
  std::function<bool(std::string* error)> fieldsSaver_;
};

}  // namespace app
