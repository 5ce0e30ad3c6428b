#pragma once
// One history record per board once its flash job has ended, built in one place for every
// face: the window, the flash subcommands and the station loop. A job is begun with what it
// flashes; each board's end is then recorded with how it ended.
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/history/history.h"
#include "app/history/recorder.h"
#include "app/line/board_end.h"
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

// The history row of one board's end (id, time, station and tool version left for CompleteRecord).
// verified: nothing when verify was not asked; else 1 when done, 0 when not (the read-back
// failed, or the job failed before it; the cause tells which).
HistoryRecord FlashRecord(const FlashJobFacts& facts, const BoardEnd& end);

// Keeps the facts of the running job and its start, and records each board's end through a
// Recorder, off the caller's thread: the end is told (observer, or the callback of Record) on
// the caller's thread once its record is durable, with its record id or its warning. The
// history's warnings are said once each: "History not recorded" for every record written
// nowhere, "History spooled" once per job and again only after the spool was emptied. They go
// into the log, and into the end they are about (the command line says them on stderr); or all
// of them to a warner alone (the station). A history that cannot be written never changes how
// the job ends.
class JobRecorder {
 public:
  using Ended = std::function<void(const BoardEnd&)>;
  using Warned = std::function<void(const std::string&)>;
  JobRecorder(const Settings& settings, fwm::Log& log, Warned warner = {});
  // Waits for the records still queued, telling nobody (Recorder::FLUSH_WAIT at most).
  ~JobRecorder();
  JobRecorder(const JobRecorder&) = delete;
  JobRecorder& operator=(const JobRecorder&) = delete;

  // A new job starts now; its image is not known yet. What waits in the spool is sent now.
  void Begin(std::string job, std::string version, bootmon::Pace pace, bool verify);
  // The image as queued (the zero padding of the last page is not part of it).
  void SetImage(std::span<const uint8_t> image);
  void SetVersion(std::string version) { facts_.version = std::move(version); }
  const FlashJobFacts& Facts() const { return facts_; }
  // Fills the seconds since Begin and the image's size, then records the end (Record).
  void End(BoardEnd end);
  // Records an end whose seconds the caller measured; `ended`, then the observer, are told once
  // the record is durable. seconds is kept in milliseconds, as the history and the JSON show it.
  void Record(BoardEnd end, Ended ended = {});
  // Told once for every board's end, after the record was written.
  void SetObserver(Ended observer) { observer_ = std::move(observer); }
  // Without a warner: told of a warning that comes after the ends it is about (the spool's).
  void OnLateWarning(Warned late) { late_ = std::move(late); }
  // Told of what the history says that is no warning (the table it was made with): not logged,
  // not an end's warning; nobody hears it without this.
  void OnNote(Warned note) { note_ = std::move(note); }
  // Ends recorded but not yet told.
  size_t Pending() const { return pending_; }
  // Before the process exits: waits (Recorder::FLUSH_WAIT at most) until every end is recorded
  // and told, and the spool's records had their attempt at the server; what still waits for
  // this history is said once, whether or not a warning came before.
  void Flush();

 private:
  void Told(BoardEnd end, const Recorded& recorded, const Ended& ended);
  void Heard(const SpoolNews& news);
  // Says a warning; returns it when it belongs into the end it is about.
  std::optional<std::string> Warn(const std::string& line, bool late);

  Settings settings_;
  fwm::Log& log_;
  Warned warner_;
  Warned late_;
  Warned note_;
  FlashJobFacts facts_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  Ended observer_;
  size_t pending_ = 0;
  bool spooled_ = false;                // a record of this job went to the spool
  bool warned_ = false;                 // "History spooled" was said since the job began or the spool emptied
  std::string lastSaid_;                // the last warning said
  QObject context_;                     // on the caller's thread: where ends and news are told
  std::unique_ptr<Recorder> recorder_;  // last: gone before the context it tells
};

// Lower-case hex SHA-256 of an image (the image_sha256 column).
std::string ImageSha256(std::span<const uint8_t> image);

}  // namespace app
