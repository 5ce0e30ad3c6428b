#include "bootmon/qt/pump.h"

#include <algorithm>

#include "bootmon/builder.h"

namespace bootmon {

Pump::Pump(BootPort& port, fwm::Log& log, QObject* parent) : QObject(parent), port_(port), log_(log) {
  Timer1.setInterval(50);
  // A coarse timer may stretch a 50 ms tick by several ms; the board's timing is set by the tick.
  Timer1.setTimerType(Qt::PreciseTimer);
  connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });

  port_.OnRxData = [this](const std::string& chunk) { SdpoSerial1RxData(chunk); };
  port_.OnLost = [this](const std::string& reason) {
    if (writing_) {
      // The write that is running reports back first; WriteCmd ends the job then.
      lostReason_ = reason;
    } else if (IsPumping()) {
      Fail("Port lost: " + reason);
    } else {
      log_.PrintLog("Port lost: " + reason);
    }
  };
}

Pump::~Pump() {
  port_.OnRxData = nullptr;
  port_.OnLost = nullptr;
}

void Pump::ProgramFlash(fwm::ImageBuffer MemFile, int32_t SecurBit) {
  // Built before anything is touched: a refused image leaves a running job as it is.
  std::vector<std::string> commands = BuildFlashCommands(MemFile.Bytes(), SecurBit);
  MemFile.Clear();
  Start(std::move(commands));
}

void Pump::Start(std::vector<std::string> commands) {
  CmdList_.assign(std::make_move_iterator(commands.begin()), std::make_move_iterator(commands.end()));
  maximum_ = int(CmdList_.size());
  position_ = std::min(position_, maximum_);
  Q_EMIT progressChanged(position_, maximum_);
  lastFailure_.clear();
  bytesSent_ = 0;
  log_.PrintLog("Start flash programming");
  // A job started while another is pumping keeps the running timer: one "Done" at the end.
  if (!Timer1.isActive()) Timer1.start();
}

void Pump::SetPosition(int position) {
  position_ = std::clamp(position, 0, std::max(maximum_, 0));
  Q_EMIT progressChanged(position_, maximum_);
}

void Pump::WriteCmd() {
  if (writing_) return;

  if (CmdList_.empty()) {
    // Written is not delivered: bytes still queued for the board when the port closes are
    // thrown away, so the job is done only once the queue has emptied.
    writing_ = true;
    lostReason_.reset();
    const std::optional<std::string> undelivered = port_.Drain(DRAIN_TIMEOUT_MS);
    writing_ = false;
    if (lostReason_) {
      Fail("Port lost: " + *lostReason_);
      lostReason_.reset();
      return;
    }
    if (undelivered) {
      Fail("Write failed: " + *undelivered);
      return;
    }
    Timer1.stop();
    log_.PrintLog("Done");
    log_.Raw(std::string(46, '-'));
    log_.Raw(" ");
    port_.Close();
    Q_EMIT finished(true);
    return;
  }

  std::string command = std::move(CmdList_.front());
  CmdList_.pop_front();
  writing_ = true;
  lostReason_.reset();
  std::optional<std::string> error = port_.WriteData(command);
  writing_ = false;

  if (lostReason_) {
    Fail("Port lost: " + *lostReason_);
    lostReason_.reset();
    return;
  }
  if (error) {
    Fail("Write failed: " + *error);
    return;
  }
  bytesSent_ += (long long)(command.size());
  if (position_ < maximum_) ++position_;
  Q_EMIT progressChanged(position_, maximum_);
}

void Pump::Fail(const std::string& line) {
  // The monitor may hold a half-written page now; sending the rest would program garbage,
  // so the job ends here and the operator starts it again.
  Timer1.stop();
  CmdList_.clear();
  lastFailure_ = line;
  log_.PrintLog(line);
  port_.Close();
  Q_EMIT finished(false);
}

}  // namespace bootmon
