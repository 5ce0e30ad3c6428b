/*
 * Passes the line's news on to each added output and decides when the event loop ends. Prepare has
 * to succeed before Start; from then on ProductionLine reports through the shared outputs_. Its
 * over callback and Close post the quit that lets Exec return.
 */
#include "app/line/line_run.h"

#include <QMetaObject>
#include <algorithm>
#include <utility>

namespace app {

void LineOutputs::Remove(LineOutput& output) {
  // Matches by address: an output added twice goes entirely, an unknown one changes nothing.
  outputs_.erase(std::remove(outputs_.begin(), outputs_.end(), &output), outputs_.end());
}

void LineOutputs::LogLine(const std::optional<std::string>& port, const std::string& stamp,
                          const std::string& message) {
  for (LineOutput* o : outputs_) o->LogLine(port, stamp, message);
}

void LineOutputs::Progress(const std::string& slot, int position, int maximum) {
  for (LineOutput* o : outputs_) o->Progress(slot, position, maximum);
}

void LineOutputs::BoardEnded(const BoardEnd& result) {
  for (LineOutput* o : outputs_) o->BoardEnded(result);
}

void LineOutputs::Warning(const std::string& line) {
  for (LineOutput* o : outputs_) o->Warning(line);
}

void LineOutputs::Note(const std::string& line) {
  for (LineOutput* o : outputs_) o->Note(line);
}

void LineOutputs::SlotChanged(const SlotStatus& status, bool gone) {
  for (LineOutput* o : outputs_) o->SlotChanged(status, gone);
}

void LineOutputs::NotPrepared(const bootmon::JobOutcome& failure) {
  for (LineOutput* o : outputs_) o->NotPrepared(failure);
}

LineRun::LineRun(const Settings& settings, LineOptions options, firmware::CpuJobIO& io, Seams seams,
                 std::function<std::string()> reread)
    : settings_(settings),
      options_(std::move(options)),
      io_(io),
      reread_(std::move(reread)),
      line_(std::make_unique<ProductionLine>(settings_, outputs_, std::move(seams))) {
  line_->OnOver([this] {
    if (face_) face_->ServingEnded();
    // With a count of 5, 4 done and 1 failed end the run; drained at 3, a face stays up until
    // Close.
    const bool counted = options_.count && Done() + Failed() >= *options_.count;
    if (!face_ || closing_ || counted) Quit();
  });
}

LineRun::~LineRun() = default;

std::optional<bootmon::JobOutcome> LineRun::Prepare(bool counted) {
  std::optional<bootmon::JobOutcome> ended = line_->Prepare(io_);
  // Success clears an earlier failure, so Exec shows the latest attempt.
  failure_ = ended;
  if (ended) {
    outputs_.NotPrepared(*ended);
    line_->PreparationFailed(*ended, options_.version, counted);
  }
  return ended;
}

std::optional<bootmon::JobOutcome> LineRun::Retry() {
  // Set before Prepare, which records a failure under this version.
  if (reread_) options_.version = reread_();
  return Prepare(options_.count.has_value());
}

void LineRun::Start() {
  if (started_) return;
  started_ = true;
  line_->Start(options_);
}

void LineRun::Close() {
  // Set before Drain, which may run the over callback at once, and that reads it.
  closing_ = true;
  // The over callback comes only once, so a line already over needs its quit posted here.
  if (!started_ || line_->Over())
    Quit();
  else
    line_->Drain();
}

bool LineRun::Signal() {
  if (++signals_ >= 2) {
    line_->Abort();
    return false;
  }
  Close();
  return true;
}

void LineRun::Exec(LineFace* face) {
  face_ = face;
  if (face_) face_->Show(failure_);
  if (face_ || (started_ && !line_->Over())) loop_.exec();
  face_ = nullptr;
}

void LineRun::Quit() {
  // Queued, because a direct quit before exec has no effect: Show may already close the run, and
  // the loop then takes the quit as it starts.
  QMetaObject::invokeMethod(&loop_, &QEventLoop::quit, Qt::QueuedConnection);
}

std::string LineRun::Summary() const {
  return std::to_string(Done()) + " done, " + std::to_string(Failed()) + " failed";
}

int LineRun::ExitStatus() const {
  // A line never started gives 1, even with no failure counted.
  return started_ && Failed() == 0 ? 0 : 1;
}

}  // namespace app
