#pragma once
// One place that runs a flash, for the window and the command line alike: it owns the log,
// the board finder, the audio device and the run of the one board (its boot monitor's port
// and pump) or of the board set, hands each job what it needs, and tells the faces of each
// board's progress and end.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/audio_device.h"
#include "app/line/job_record.h"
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

class BoardRun;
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

  // board: the index in the board set, or 0 for the one board; port: the board's port as the
  // finder or --port named it, never empty (no progress comes before a board is found).
  using Progress = std::function<void(size_t board, const std::string& port, int position, int maximum)>;
  // After the board's record was begun (OnBoardEnded tells when it is written).
  using Finished = std::function<void(size_t board, bool ok)>;

  fwm::Log& Log() { return log_; }
  bootmon::BoardFinder& Finder() { return *finder_; }
  actions::AudioDevice& Audio() { return *audio_; }
  // The one board's run: its port and pump, kept from job to job.
  BoardRun& Board() { return *single_; }
  bootmon::BootPort& Port();
  bootmon::Pump& Pump();
  // The line that ended the one board's last job early (empty after "Done").
  std::string LastFailure();

  // The faces hear of the boards through these, whichever boards a job flashes.
  void OnProgress(Progress progress) { progress_ = std::move(progress); }
  void OnFinished(Finished finished) { finished_ = std::move(finished); }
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
  // asked: the version name asked for, kept by the record of a job that ends before the job
  // chooses one (no board found); empty: none was asked.
  bootmon::JobOutcome FlashCpu(firmware::CpuJobIO& io, std::string asked = {});
  bootmon::JobOutcome FlashCpld(const std::function<void()>& showFirstPage);
  bootmon::JobOutcome FlashFile(const std::filesystem::path& file);

  // A job that cannot start (its preparation failed before it): logs the lines and ends every
  // board it meant to flash with cause and the last line as the reason, as a job that ends early.
  bootmon::JobOutcome EndJob(const char* job, std::string version, bootmon::FailCause cause,
                             const std::vector<std::string>& lines);

  // Told of each board's end once its record is durable (the command line's result events
  // and warnings on stderr), on this station's thread.
  void OnBoardEnded(JobRecorder::Ended observer) { recorder_->SetObserver(std::move(observer)); }
  // Told of a history warning that comes after the ends it is about ("History spooled").
  void OnHistoryWarning(JobRecorder::Warned observer) { recorder_->OnLateWarning(std::move(observer)); }
  // Told of what the history says that is no warning ("made the table flashes in ...").
  void OnHistoryNote(JobRecorder::Warned observer) { recorder_->OnNote(std::move(observer)); }
  // Before the process exits: every board's end is recorded and told (JobRecorder::Flush).
  void FlushHistory() { recorder_->Flush(); }
  // Ends every board still running as failed with cause interrupted (a signal stopped the run).
  void EndInterrupted(const std::string& reason);

 private:
  class ClockProxy;
  class JobTap;
  class OneBoard;
  bootmon::JobOutcome ExplainNoServer(bootmon::JobOutcome outcome);
  // Runs one job through the tap, recording the boards of a job that ends before its queue.
  bootmon::JobOutcome RunJob(const char* job, std::string version,
                             const std::function<bootmon::JobOutcome(firmware::FlashEnv&)>& run);
  // atBoard: the job failed at the one board it found (its port would not open, its image was
  // refused); else it ended before any board, and the record names none.
  void EndEarly(bootmon::FailCause cause, const std::string& reason, bool atBoard);
  void EndBoard(size_t board);  // board: the index in the board set, or 0 for the one board

  Settings settings_;
  fwm::LogSink& sink_;
  int pumpIntervalMs_ = 0;
  firmware::DownloadOptions download_;
  std::unique_ptr<ClockProxy> clock_;
  fwm::Log log_;
  std::unique_ptr<bootmon::BoardFinder> finder_;
  std::unique_ptr<actions::AudioDevice> audio_;
  std::unique_ptr<BoardRun> single_;
  std::unique_ptr<OneBoard> one_;
  std::unique_ptr<BoardSet> boards_;
  std::unique_ptr<JobRecorder> recorder_;
  std::unique_ptr<JobTap> tap_;
  std::vector<bool> running_;  // per board (or the one pump): queued and not yet recorded
  std::function<bool(std::string* error)> fieldsSaver_;
  Progress progress_;
  Finished finished_;
};

}  // namespace app
