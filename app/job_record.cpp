/*
 * Turns the end of a board's flash into a history record. Begin stores the job's facts and start
 * time, SetImage adds the hash and size, and End combines them with the board's outcome, writes
 * the record and then tells the observer.
 */
#include "app/job_record.h"

#include <utility>

namespace app {

std::string PaceText(bootmon::Pace pace) {
  return pace == bootmon::Pace::Ready ? "ready" : "50ms";
}

HistoryRecord FlashRecord(const FlashJobFacts& facts, const BoardEnd& end) {
  HistoryRecord r;
  r.port = end.port;
  r.uid = end.uid;
  r.job = facts.job;
  r.version = facts.version;
  r.imageSha256 = facts.imageSha256;
  r.bytes = facts.bytes;
  r.pace = PaceText(facts.pace);
  // Left unset when no verification was asked, so a successful flash does not pass for a verified
  // one.
  if (facts.verify) r.verified = end.done;
  r.result = end.done ? "done" : "failed";
  if (!end.done) {
    r.cause = std::string(bootmon::CauseText(end.cause));
    r.reason = end.reason;
  }
  r.seconds = end.seconds;
  return r;
}

void JobRecorder::Begin(std::string job, std::string version, bootmon::Pace pace, bool verify) {
  // Hash and size start empty, so a job that fails before SetImage does not carry the previous
  // image's.
  facts_ = FlashJobFacts{std::move(job), std::move(version), {}, 0, pace, verify};
  start_ = std::chrono::steady_clock::now();
  // One sync at a time: a job that begins while the last one still sends waits for nothing.
  if (!spoolSync_.valid() || spoolSync_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    spoolSync_ = SyncSpoolAtStart(settings_);
}

void JobRecorder::SetImage(std::span<const uint8_t> image) {
  facts_.imageSha256 = ImageSha256(image);
  facts_.bytes = int64_t(image.size());
}

BoardEnd JobRecorder::End(BoardEnd end) {
  end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  end.bytes = facts_.bytes;
  if (end.done) {
    end.cause = bootmon::FailCause::None;
    end.reason.clear();
  } else if (end.cause == bootmon::FailCause::None) {
    // A failed end leaves here with a cause other than None.
    end.cause = bootmon::FailCause::Other;
  }
  fwm::VectorLogSink warnings;
  end.record = RecordFlash(settings_, FlashRecord(facts_, end), warnings);
  // Each line is logged, but the returned end keeps only the last.
  for (const std::string& line : warnings.lines) {
    log_.PrintLog(line);
    end.warning = line;
  }
  if (observer_) observer_(end);
  return end;
}

}  // namespace app
