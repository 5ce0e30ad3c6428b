#pragma once
// One history record per board once its flash job has ended, built in one place for every
// face: the window, the flash subcommands and the station loop. A job is begun with what it
// flashes; each board's end is then recorded with how it ended.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>

#include "app/board_end.h"
#include "app/history.h"
#include "app/settings.h"
#include "bootmon/outcome.h"
#include "bootmon/pace.h"
#include "common/log.h"

namespace app {

// What a job flashes: the same for each of its boards.
struct FlashJobFacts {
  std::string job;          // "cpu", "cpld" or "file"
  std::string version;      // the version name, the CPLD image's name, or the file's base name
  std::string imageSha256;  // of the image as queued (ImageSha256); empty when none was queued
  int64_t bytes = 0;        // that image's size; 0 when none was queued
  bootmon::Pace pace = bootmon::Pace::Tick50ms;
  bool verify = false;  // the flash is read back before "Done"
};

// "50ms" or "ready", as the history and the settings spell the pace.
std::string PaceText(bootmon::Pace pace);

// The history row of one board's end (id, time, station and tool version left for RecordFlash).
// verified: nothing when verify was not asked; else 1 when done, 0 when not (the read-back
// failed, or the job failed before it; the cause tells which).
HistoryRecord FlashRecord(const FlashJobFacts& facts, const BoardEnd& end);

// Keeps the facts of the running job and its start, and records each board's end: the record
// goes to the settings' history; a warning line goes into the log and back in the BoardEnd
// (the command line also says it on stderr). A history that cannot be written never changes
// how the job ends.
class JobRecorder {
 public:
  using Ended = std::function<void(const BoardEnd&)>;
  JobRecorder(const Settings& settings, fwm::Log& log) : settings_(settings), log_(log) {}

  // A new job starts now; its image is not known yet.
  void Begin(std::string job, std::string version, bootmon::Pace pace, bool verify);
  // The image as queued (the zero padding of the last page is not part of it).
  void SetImage(std::span<const uint8_t> image);
  void SetVersion(std::string version) { facts_.version = std::move(version); }
  const FlashJobFacts& Facts() const { return facts_; }
  // Fills the seconds since Begin and the image's size, writes the record, tells the observer; returns the
  // end as recorded (with its record id or warning).
  BoardEnd End(BoardEnd end);
  // Told once for every board's end, after the record was written.
  void SetObserver(Ended observer) { observer_ = std::move(observer); }

 private:
  Settings settings_;
  fwm::Log& log_;
  FlashJobFacts facts_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  Ended observer_;
  std::future<SpoolState> spoolSync_;  // what waited in the spool when a job began
};

}  // namespace app
