#include "bootmon/qt/pump.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bootmon/monitor_protocol.h"

namespace bootmon {

Pump::Pump(BootPort& port, fwm::Log& log, QObject* parent) : QObject(parent), port_(port), log_(log) {
  SetInterval(50);
  clock_.start();
  // A coarse timer may stretch a 50 ms tick by several ms; the board's timing is set by the tick.
  tick_.setTimerType(Qt::PreciseTimer);
  connect(&tick_, &QTimer::timeout, this, [this] { OnTick(); });
  connect(&watchdog_, &QTimer::timeout, this, [this] { OnBeat(); });
  statusDelayFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (statusDelayFd_ >= 0) {
    statusDelay_ = new QSocketNotifier(statusDelayFd_, QSocketNotifier::Read, this);
    connect(statusDelay_, &QSocketNotifier::activated, this, [this] {
      uint64_t expirations = 0;
      if (::read(statusDelayFd_, &expirations, sizeof expirations) <= 0) return;
      if (running_) answers_.OnStatusDue(Now());
    });
  }

  port_.OnRxData = [this](const std::string& chunk) { OnPortData(chunk); };
  port_.OnLost = [this](const std::string& reason) { OnPortLost(reason); };
}

Pump::~Pump() {
  port_.OnRxData = nullptr;
  port_.OnLost = nullptr;
  delete statusDelay_;
  if (statusDelayFd_ >= 0) ::close(statusDelayFd_);
}

void Pump::StartStatusDelay(int64_t us) {
  // Nothing goes out until the page is done: the tick waits for Resume.
  tick_.stop();
  if (statusDelayFd_ < 0) {
    // Without a timer descriptor the read is asked at once: sooner, never later.
    answers_.OnStatusDue(Now());
    return;
  }
  itimerspec due{};
  due.it_value.tv_sec = time_t(us / 1000000);
  due.it_value.tv_nsec = long(us % 1000000) * 1000;
  timerfd_settime(statusDelayFd_, 0, &due, nullptr);
}

void Pump::StopStatusDelay() {
  if (statusDelayFd_ < 0) return;
  const itimerspec off{};
  timerfd_settime(statusDelayFd_, 0, &off, nullptr);
}

void Pump::OnPortLost(const std::string& reason) {
  if (writing_) {
    // The write that is running reports back first; SendNext ends the job then.
    lostReason_ = reason;
  } else if (IsPumping()) {
    Fail(FailCause::Write, "Port lost: " + reason);
  } else {
    log_.PrintLog("Port lost: " + reason);
  }
}

void Pump::SetInterval(int ms) {
  interval_ = ms;
  if (pace_ == Pace::Tick50ms) tick_.setInterval(ms);
}

void Pump::ProgramFlash(fwm::ImageBuffer image, int32_t securityBit) {
  // Built before anything is touched: a refused image leaves a running job as it is.
  std::vector<QueueEntry> queue = BuildFlashQueue(image.Bytes(), securityBit);
  std::vector<uint8_t> flashed = verify_ ? protocol::ImageAsFlashed(image.Bytes()) : std::vector<uint8_t>();
  const auto imageBytes = (long long)image.Bytes().size();
  image.Clear();
  if (identifying_) {
    // The identifier is still being read: the newer image waits in its place.
    pendingQueue_ = std::move(queue);
    pendingFlashed_ = std::move(flashed);
    pendingImageBytes_ = imageBytes;
    return;
  }
  if (ReadsIdentity() && !running_) {
    // The identifier is read before "Start flash programming" and the first page: while the
    // controller is in the identifier mode a page would be lost.
    pendingQueue_ = std::move(queue);
    pendingFlashed_ = std::move(flashed);
    pendingImageBytes_ = imageBytes;
    boardId_.clear();
    lastFailure_.clear();
    running_ = true;
    identifying_ = true;
    answers_.StartIdentity();
    return;
  }
  if (!running_) boardId_.clear();
  Start(std::move(queue));
  imageBytes_ = imageBytes;
  flashed_ = std::move(flashed);
}

void Pump::Identified(const std::string& id) {
  identifying_ = false;
  boardId_ = id;
  log_.PrintLog(id.empty() ? "No unique identifier from the board" : "Board id: " + id);
  Start(std::exchange(pendingQueue_, {}));
  imageBytes_ = pendingImageBytes_;
  flashed_ = std::exchange(pendingFlashed_, {});
}

void Pump::Start(std::vector<QueueEntry> queue) {
  queue_.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  maximum_ = int(queue_.size());
  position_ = std::min(position_, maximum_);
  Q_EMIT progressChanged(position_, maximum_);
  lastFailure_.clear();
  lastCause_ = FailCause::None;
  bytesSent_ = 0;
  imageBytes_ = 0;
  for (const QueueEntry& entry : queue_) imageBytes_ += (long long)entry.bytes.size();
  flashed_.clear();
  started_.start();
  log_.PrintLog("Start flash programming");
  running_ = true;
  // In ready pace the tick fires whenever the event loop is free; it stops while an answer
  // is awaited. A job started while another is pumping keeps the running tick: one "Done".
  tick_.setInterval(pace_ == Pace::Ready ? 0 : interval_);
  if (!tick_.isActive() && !answers_.Waiting()) tick_.start();
}

void Pump::SetPosition(int position) {
  position_ = std::clamp(position, 0, std::max(maximum_, 0));
  Q_EMIT progressChanged(position_, maximum_);
}

void Pump::OnPortData(const std::string& chunk) {
  answers_.OnData(chunk, Now());
}

// The port went away while a write ran: the job ends with the port's reason.
bool Pump::TakeLostReason() {
  if (!lostReason_) return false;
  const std::string reason = *lostReason_;
  lostReason_.reset();
  Fail(FailCause::Write, "Port lost: " + reason);
  return true;
}

bool Pump::Send(const std::string& bytes) {
  writing_ = true;
  lostReason_.reset();
  std::optional<std::string> error = port_.WriteData(bytes);
  writing_ = false;
  if (TakeLostReason()) return false;
  if (error) {
    Fail(FailCause::Write, "Write failed: " + *error);
    return false;
  }
  return true;
}

void Pump::SendNext() {
  if (writing_ || !running_ || answers_.Waiting()) return;
  if (queue_.empty()) {
    EndOfQueue();
    return;
  }

  QueueEntry entry = std::move(queue_.front());
  queue_.pop_front();
  if (!Send(entry.bytes)) return;
  bytesSent_ += (long long)(entry.bytes.size());
  if (position_ < maximum_) ++position_;
  Q_EMIT progressChanged(position_, maximum_);

  if (pace_ != Pace::Ready) {
    // The next entry a whole tick after this one went out: a tick that came late must not
    // be followed at once by the next, or the flash would get a page while still busy.
    if (tick_.isActive()) tick_.start();
    return;
  }
  answers_.Sent(entry, Now());
}

void Pump::EndOfQueue() {
  tick_.stop();
  // Written is not delivered: bytes still queued for the board when the port closes are
  // thrown away, so the job is done only once the queue has emptied.
  writing_ = true;
  lostReason_.reset();
  const std::optional<std::string> undelivered = port_.Drain(drainTimeoutMs_);
  writing_ = false;
  if (TakeLostReason()) return;
  if (undelivered) {
    Fail(FailCause::Write, "Write failed: " + *undelivered);
    return;
  }
  if (verify_ && !flashed_.empty()) {
    answers_.StartVerify(std::move(flashed_));
    flashed_.clear();
    return;
  }
  Finish();
}

void Pump::StartAnswerLimit(int ms) {
  tick_.stop();
  ms = std::max(ms, 1);
  answerDue_ = Now() + int64_t{ms} * 1000;
  watchdog_.start(std::min(ms, RunClock::BEAT_MS));
}

void Pump::OnBeat() {
  const int64_t now = Now();
  // Right after a stall the answer may be in the port already; its read comes in this same turn
  // of the loop, before the next beat.
  if (runClock_.Stalled() || now < answerDue_) return;
  watchdog_.stop();
  answers_.OnAnswerTimeout();
}

void Pump::Resume() {
  watchdog_.stop();
  StopStatusDelay();
  if (running_ && !tick_.isActive()) tick_.start();
}

void Pump::Verified(size_t bytes) {
  log_.PrintLog("Verified " + std::to_string(bytes) + " bytes");
  Finish();
}

void Pump::Finish() {
  tick_.stop();
  running_ = false;
  if (pace_ == Pace::Ready) {
    char line[64];
    std::snprintf(line, sizeof line, "%lld bytes in %.2f s", imageBytes_,
                  double(started_.elapsed()) / 1000.0);
    log_.PrintLog(line);
  }
  log_.PrintLog("Done");
  log_.Raw(std::string(46, '-'));
  log_.Raw(" ");
  port_.Close();
  flashed_.clear();
  Q_EMIT finished(true);
}

void Pump::Fail(FailCause cause, const std::string& line) {
  // The monitor may hold a half-written page now; sending the rest would program garbage,
  // so the job ends here and the operator starts it again.
  tick_.stop();
  watchdog_.stop();
  StopStatusDelay();
  answers_.Reset();
  running_ = false;
  identifying_ = false;
  pendingQueue_.clear();
  pendingFlashed_.clear();
  queue_.clear();
  flashed_.clear();
  lastFailure_ = line;
  lastCause_ = cause;
  log_.PrintLog(line);
  port_.Close();
  Q_EMIT finished(false);
}

}  // namespace bootmon
