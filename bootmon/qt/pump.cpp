#include "bootmon/qt/pump.h"

#include <algorithm>
#include <cstdio>

#include "bootmon/builder.h"
#include "bootmon/monitor_protocol.h"

namespace bootmon {

namespace proto = bootmon::protocol;

Pump::Pump(BootPort& port, fwm::Log& log, QObject* parent) : QObject(parent), port_(port), log_(log) {
  SetInterval(50);
  // A coarse timer may stretch a 50 ms tick by several ms; the board's timing is set by the tick.
  Timer1.setTimerType(Qt::PreciseTimer);
  connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  watchdog_.setSingleShot(true);
  connect(&watchdog_, &QTimer::timeout, this, [this] { OnAnswerTimeout(); });
  repoll_.setSingleShot(true);
  repoll_.setTimerType(Qt::PreciseTimer);
  connect(&repoll_, &QTimer::timeout, this, [this] {
    if (running_ && await_ == Await::Status) PollStatus();
  });

  port_.OnRxData = [this](const std::string& chunk) { SdpoSerial1RxData(chunk); };
  port_.OnLost = [this](const std::string& reason) {
    if (writing_) {
      // The write that is running reports back first; WriteCmd ends the job then.
      lostReason_ = reason;
    } else if (IsPumping()) {
      Fail(FailCause::Write, "Port lost: " + reason);
    } else {
      log_.PrintLog("Port lost: " + reason);
    }
  };
}

Pump::~Pump() {
  port_.OnRxData = nullptr;
  port_.OnLost = nullptr;
}

void Pump::SetInterval(int ms) {
  interval_ = ms;
  if (pace_ == Pace::Tick50ms) Timer1.setInterval(ms);
}

void Pump::ProgramFlash(fwm::ImageBuffer MemFile, int32_t SecurBit) {
  // Built before anything is touched: a refused image leaves a running job as it is.
  std::vector<std::string> commands = BuildFlashCommands(MemFile.Bytes(), SecurBit);
  std::vector<uint8_t> flashed = verify_ ? proto::ImageAsFlashed(MemFile.Bytes()) : std::vector<uint8_t>();
  MemFile.Clear();
  Start(std::move(commands));
  flashed_ = std::move(flashed);
}

void Pump::Start(std::vector<std::string> commands) {
  CmdList_.assign(std::make_move_iterator(commands.begin()), std::make_move_iterator(commands.end()));
  maximum_ = int(CmdList_.size());
  position_ = std::min(position_, maximum_);
  Q_EMIT progressChanged(position_, maximum_);
  lastFailure_.clear();
  lastCause_ = FailCause::None;
  bytesSent_ = 0;
  flashed_.clear();
  started_.start();
  log_.PrintLog("Start flash programming");
  running_ = true;
  // In ready pace the timer fires whenever the event loop is free; it stops while an answer
  // is awaited. A job started while another is pumping keeps the running timer: one "Done".
  Timer1.setInterval(pace_ == Pace::Ready ? 0 : interval_);
  if (!Timer1.isActive() && await_ == Await::Nothing) Timer1.start();
}

void Pump::SetPosition(int position) {
  position_ = std::clamp(position, 0, std::max(maximum_, 0));
  Q_EMIT progressChanged(position_, maximum_);
}

void Pump::SdpoSerial1RxData(const std::string& chunk) {
  if (await_ == Await::Nothing) {
    log_.Raw(chunk);
    return;
  }
  answer_ += chunk;
  if (answer_.size() >= awaitBytes_) OnAnswer();
}

bool Pump::Send(const std::string& bytes) {
  writing_ = true;
  lostReason_.reset();
  std::optional<std::string> error = port_.WriteData(bytes);
  writing_ = false;
  if (lostReason_) {
    Fail(FailCause::Write, "Port lost: " + *lostReason_);
    lostReason_.reset();
    return false;
  }
  if (error) {
    Fail(FailCause::Write, "Write failed: " + *error);
    return false;
  }
  return true;
}

void Pump::WriteCmd() {
  if (writing_ || !running_ || await_ != Await::Nothing) return;

  if (CmdList_.empty()) {
    Timer1.stop();
    // Written is not delivered: bytes still queued for the board when the port closes are
    // thrown away, so the job is done only once the queue has emptied.
    writing_ = true;
    lostReason_.reset();
    const std::optional<std::string> undelivered = port_.Drain(drainTimeoutMs_);
    writing_ = false;
    if (lostReason_) {
      Fail(FailCause::Write, "Port lost: " + *lostReason_);
      lostReason_.reset();
      return;
    }
    if (undelivered) {
      Fail(FailCause::Write, "Write failed: " + *undelivered);
      return;
    }
    if (verify_ && !flashed_.empty()) {
      StartVerify();
      return;
    }
    Finish();
    return;
  }

  std::string command = std::move(CmdList_.front());
  CmdList_.pop_front();
  if (!Send(command)) return;
  bytesSent_ += (long long)(command.size());
  if (position_ < maximum_) ++position_;
  Q_EMIT progressChanged(position_, maximum_);

  if (pace_ != Pace::Ready) {
    // The next string a whole tick after this one went out: a tick that came late must not
    // be followed at once by the next, or the flash would get a page while still busy.
    if (Timer1.isActive()) Timer1.start();
    return;
  }
  if (command.rfind(proto::NORMAL_MODE_COMMAND, 0) == 0) {
    // Its answer must be off the line before the first status answer can be read.
    AwaitAnswer(Await::NormalAnswer, proto::NORMAL_MODE_ANSWER.size(), proto::NORMAL_ANSWER_TIMEOUT_MS);
    return;
  }
  if (const std::optional<proto::FlashCommand> fc = proto::FlashCommandAtEnd(command)) {
    statusWhat_ = fc->command == proto::FCMD_ERASE_WRITE_PAGE ? "page " + std::to_string(fc->argument)
                                                              : "GPNVM bit " + std::to_string(fc->argument);
    statusSince_.start();
    PollStatus();
  }
}

void Pump::AwaitAnswer(Await what, size_t bytes, int timeoutMs) {
  Timer1.stop();
  await_ = what;
  awaitBytes_ = bytes;
  answer_.clear();
  watchdog_.start(std::max(timeoutMs, 1));
}

void Pump::Resume() {
  await_ = Await::Nothing;
  watchdog_.stop();
  answer_.clear();
  if (running_ && !Timer1.isActive()) Timer1.start();
}

void Pump::PollStatus() {
  if (!Send(proto::ReadWordCommand(proto::REG_EFC0_FSR))) return;
  AwaitAnswer(Await::Status, proto::WORD_ANSWER_BYTES, proto::STATUS_ANSWER_TIMEOUT_MS);
}

void Pump::OnAnswer() {
  const Await what = await_;
  const std::string answer = answer_.substr(0, awaitBytes_);
  const std::string rest = answer_.substr(awaitBytes_);
  await_ = Await::Nothing;
  watchdog_.stop();
  answer_.clear();

  switch (what) {
    case Await::Nothing:
      break;
    case Await::NormalAnswer:
      // Anything else it said is the monitor's own business: shown as it came.
      if (answer != proto::NORMAL_MODE_ANSWER) log_.Raw(answer);
      Resume();
      break;
    case Await::Status: {
      const uint32_t fsr = proto::WordFromAnswer(answer);
      if (fsr & proto::FSR_FCMDE) {
        Fail(FailCause::FlashError,
             "Flash controller rejected the command for " + statusWhat_ + " (FCMDE, bad command)");
      } else if (fsr & proto::FSR_FLOCKE) {
        Fail(FailCause::FlashError, "Flash controller refused " + statusWhat_ + " (FLOCKE, locked region)");
      } else if (fsr & proto::FSR_FRDY) {
        Resume();
      } else if (statusSince_.elapsed() >= proto::STATUS_TIMEOUT_MS) {
        Fail(FailCause::NotReady, "Flash controller not ready after " + statusWhat_);
      } else {
        // A page takes milliseconds: asking again at once would only keep the link, the
        // board and, with many boards, the event loop busy with status reads.
        await_ = Await::Status;
        repoll_.start(proto::STATUS_REPOLL_MS);
      }
      break;
    }
    case Await::VerifyPage: {
      const size_t base = verifyPage_ * PAGE_SIZE * 4;
      for (size_t i = 0; i < answer.size(); ++i) {
        const auto read = uint8_t(answer[i]);
        const uint8_t wrote = flashed_[base + i];
        if (read != wrote) {
          char line[96];
          std::snprintf(line, sizeof line, "Verify failed at 0x%08X: wrote %02X, read %02X",
                        unsigned(START_ADDRESS + base + i), unsigned(wrote), unsigned(read));
          Fail(FailCause::Verify, line);
          return;
        }
      }
      ++verifyPage_;
      VerifyNextPage();
      break;
    }
    case Await::Gpnvm: {
      if (!(proto::WordFromAnswer(answer) & (1u << proto::GPNVM_BOOT_FROM_FLASH))) {
        Fail(FailCause::Verify,
             "Verify failed: GPNVM bit " + std::to_string(proto::GPNVM_BOOT_FROM_FLASH) + " is not set");
        return;
      }
      log_.PrintLog("Verified " + std::to_string(flashed_.size()) + " bytes");
      Finish();
      break;
    }
  }
  if (!rest.empty() && running_) SdpoSerial1RxData(rest);
}

void Pump::OnAnswerTimeout() {
  const Await what = await_;
  if (what == Await::Nothing) return;
  switch (what) {
    case Await::NormalAnswer:
      // A monitor that says nothing to "N#" is still in normal mode; what it did say is shown.
      if (!answer_.empty()) log_.Raw(answer_);
      Resume();
      break;
    case Await::Status:
      // Silence is not a busy flash: the board stopped reading or answering.
      Fail(FailCause::NotReady, "No answer from the board to the status read after " + statusWhat_);
      break;
    default:
      Fail(FailCause::Verify, "Verify failed: no answer from the board");
      break;
  }
}

void Pump::StartVerify() {
  verifyPage_ = 0;
  VerifyNextPage();
}

void Pump::VerifyNextPage() {
  const size_t pages = flashed_.size() / (PAGE_SIZE * 4);
  if (verifyPage_ < pages) {
    if (!Send(proto::PageReadCommands(START_ADDRESS + uint32_t(verifyPage_ * PAGE_SIZE * 4)))) return;
    AwaitAnswer(Await::VerifyPage, PAGE_SIZE * 4, proto::VERIFY_BATCH_TIMEOUT_MS);
    return;
  }
  if (!Send(proto::GetGpnvmCommands())) return;
  AwaitAnswer(Await::Gpnvm, proto::WORD_ANSWER_BYTES, proto::VERIFY_BATCH_TIMEOUT_MS);
}

void Pump::Finish() {
  Timer1.stop();
  running_ = false;
  if (pace_ == Pace::Ready) {
    char line[64];
    std::snprintf(line, sizeof line, "%lld bytes in %.2f s", bytesSent_, double(started_.elapsed()) / 1000.0);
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
  Timer1.stop();
  watchdog_.stop();
  repoll_.stop();
  await_ = Await::Nothing;
  answer_.clear();
  running_ = false;
  CmdList_.clear();
  flashed_.clear();
  lastFailure_ = line;
  lastCause_ = cause;
  log_.PrintLog(line);
  port_.Close();
  Q_EMIT finished(false);
}

}  // namespace bootmon
