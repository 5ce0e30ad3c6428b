/*
 * Turns the end of each board's flash into a history record and tells the outcome once the
 * recorder has answered. Begin and SetImage collect the job's facts, End adds time and size, and
 * Record queues the row, whose answer arrives in Told; news of the spool arrives separately in
 * Heard. Both share the flags that keep the spool warning from being repeated. Begin must precede
 * the ends it covers, because each row is built from the facts held at that moment.
 */
#include "app/line/job_record.h"

#include <openssl/evp.h>

#include <QCoreApplication>
#include <cmath>
#include <utility>

#include "app/history/history_spool.h"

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
  if (facts.verify) r.verified = end.done;
  r.result = end.done ? "done" : "failed";
  if (!end.done) {
    r.cause = std::string(bootmon::CauseText(end.cause));
    r.reason = end.reason;
  }
  r.seconds = end.seconds;
  return r;
}

JobRecorder::JobRecorder(const Settings& settings, fwm::Log& log, Warned warner)
    : settings_(settings),
      log_(log),
      warner_(std::move(warner)),
      recorder_(std::make_unique<Recorder>(settings)) {
  recorder_->OnNews(&context_, [this](const SpoolNews& news) { Heard(news); });
}

JobRecorder::~JobRecorder() = default;

void JobRecorder::Begin(std::string job, std::string version, bootmon::Pace pace, bool verify) {
  facts_ = FlashJobFacts{std::move(job), std::move(version), {}, 0, pace, verify};
  start_ = std::chrono::steady_clock::now();
  // Cleared before Sync, so news that Sync brings is judged by the new job's state and not by the
  // last one's.
  spooled_ = false;
  lastSaid_.clear();
  warned_ = false;
  recorder_->Sync();
}

void JobRecorder::SetImage(std::span<const uint8_t> image) {
  facts_.imageSha256 = ImageSha256(image);
  facts_.bytes = int64_t(image.size());
}

void JobRecorder::End(BoardEnd end) {
  // Counted from Begin, so a download before the flash is included; the steady clock ignores
  // changes to the system time.
  end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  end.bytes = facts_.bytes;
  // Keeps result and cause in step: a done end has neither cause nor reason, and a failed one
  // never says None.
  if (end.done) {
    end.cause = bootmon::FailCause::None;
    end.reason.clear();
  } else if (end.cause == bootmon::FailCause::None) {
    end.cause = bootmon::FailCause::Other;
  }
  Record(std::move(end));
}

void JobRecorder::Record(BoardEnd end, Ended ended) {
  // Rounds to whole milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346.
  end.seconds = std::round(end.seconds * 1000) / 1000;
  ++pending_;
  // Built at once from the current facts and before end is moved into the callback, so a later
  // Begin cannot change a queued row.
  HistoryRecord record = FlashRecord(facts_, end);
  recorder_->Record(std::move(record), &context_,
                    [this, end = std::move(end), ended = std::move(ended)](const Recorded& recorded) {
                      Told(end, recorded, ended);
                    });
}

void JobRecorder::Told(BoardEnd end, const Recorded& recorded, const Ended& ended) {
  --pending_;
  end.record = recorded.id;
  if (!recorded.problem.empty()) end.warning = Warn("History not recorded: " + recorded.problem, false);
  for (const std::string& notice : recorded.notices) Warn(notice, true);
  for (const std::string& note : recorded.notes)
    if (note_) note_(note);
  if (recorded.spooled) {
    spooled_ = true;
    // The server already failed to take what waits: this record waits too.
    const SpoolNews now = recorder_->State();
    // Without a known cause nothing is said yet; Heard or Flush can still say it later.
    if (!warned_ && now.waiting > 0 && !now.cause.empty()) {
      warned_ = true;
      end.warning = Warn(SpooledText(now.waiting, now.cause), false);
    }
  }
  if (ended) ended(end);
  if (observer_) observer_(end);
}

void JobRecorder::Heard(const SpoolNews& news) {
  for (const std::string& notice : news.notices) Warn(notice, true);
  for (const std::string& note : news.notes)
    if (note_) note_(note);
  if (news.waiting == 0) {
    warned_ = false;
    return;
  }
  // Records left by earlier jobs do not trigger the warning; one of this job's must have gone to
  // the spool.
  if (warned_ || !spooled_ || news.cause.empty()) return;
  warned_ = true;
  Warn(SpooledText(news.waiting, news.cause), true);
}

std::optional<std::string> JobRecorder::Warn(const std::string& line, bool late) {
  // Noted whichever way the line goes out, because Flush compares against it.
  lastSaid_ = line;
  if (warner_) {
    warner_(line);
    return std::nullopt;
  }
  log_.PrintLog(line);
  if (late && late_) late_(line);
  return line;
}

void JobRecorder::Flush() {
  recorder_->Wait(Recorder::FLUSH_WAIT);
  // Runs the calls already posted to the context, since the event loop may not turn again before
  // the process exits. It comes before the state is read, so that lastSaid_ includes what they
  // said.
  QCoreApplication::sendPostedEvents(&context_, QEvent::MetaCall);
  const SpoolNews left = recorder_->State();
  if (left.waiting == 0) return;
  // What waits for this history as the job ends, said once: not again when the last line
  // said already has the same count and cause.
  const std::string line =
      SpooledText(left.waiting, left.cause.empty() ? "the server did not answer in time" : left.cause);
  if (line == lastSaid_) return;
  warned_ = true;
  Warn(line, true);
}

std::string ImageSha256(std::span<const uint8_t> image) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(image.data(), image.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw fwm::Error("SHA-256 is not available");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0x3F gives "3f"; the 32 bytes of a digest make 64 characters.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

}  // namespace app
