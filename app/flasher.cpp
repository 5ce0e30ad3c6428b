/*
 * Runs flash jobs on one board or a set and sees that each board's end goes to the JobRecorder
 * once. RunJob begins the record, marks the boards as running and puts a JobTap between the job
 * and the real finder and programmer, to note the port found and the image queued. A job that
 * fails or throws before pumping is closed by EndEarly; after a successful start, each pump's
 * finished signal leads to EndBoard. EndInterrupted closes whatever still runs. All three share
 * running_, whose flag is cleared before the record is ended, so a later call for the same board
 * does nothing.
 */
#include "app/flasher.h"

#include "app/boards.h"
#include "app/device_factory.h"
#include "app/paths.h"
#include "bootmon/local_flash.h"
#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"
#include "common/error.h"

namespace app {

// The log keeps a reference to its clock, built before the seams are looked at.
class Flasher::ClockProxy final : public fwm::Clock {
 public:
  // The injected clock is not owned and has to outlive the log's use of it; null falls back to
  // system_.
  explicit ClockProxy(const fwm::Clock* injected) : injected_(injected) {}
  std::tm Now() const override { return injected_ ? injected_->Now() : system_.Now(); }

 private:
  const fwm::Clock* injected_;
  fwm::SystemClock system_;
};

// Between a job and the station's finder and programmer: notes the board the job found and
// the image it queued, for the history.
class Flasher::JobTap final : public bootmon::BoardFinder, public bootmon::Programmer {
 public:
  // Holds references only, so the finder, programmer and recorder must outlive the tap. RunJob
  // makes a new tap for each job, which also clears the port found by the one before.
  JobTap(bootmon::BoardFinder& finder, bootmon::Programmer& programmer, JobRecorder& recorder)
      : finder_(finder), programmer_(programmer), recorder_(recorder) {}
  std::string found;  // the port the job's detection found; empty: none

  std::optional<std::string> DetectDevice() override {
    std::optional<std::string> port = finder_.DetectDevice();
    // Overwritten at each detection, so a search that finds nothing clears an earlier port.
    found = port.value_or(std::string());
    return port;
  }
  std::vector<std::string> DetectAllDevices() override { return finder_.DetectAllDevices(); }
  std::optional<uint64_t> BytesTakenIn(const std::string& port) override {
    return finder_.BytesTakenIn(port);
  }

  bootmon::BootPort& Port() override { return programmer_.Port(); }
  void SetPosition(int position) override { programmer_.SetPosition(position); }
  void ProgramFlash(fwm::ImageBuffer image, int32_t SecurBit) override {
    // The recorder has to read the bytes before the next line moves the image away.
    recorder_.SetImage(image.Bytes());
    programmer_.ProgramFlash(std::move(image), SecurBit);
  }
  void SetReadIdentity(bool on) override { programmer_.SetReadIdentity(on); }
  const std::string& BoardId() const override { return programmer_.BoardId(); }

 private:
  bootmon::BoardFinder& finder_;
  bootmon::Programmer& programmer_;
  JobRecorder& recorder_;
};

namespace {
BoardEnd MakeEnd(std::string port, std::string uid, bool done, bootmon::FailCause cause, std::string reason) {
  BoardEnd end;
  end.port = std::move(port);
  end.uid = std::move(uid);
  end.done = done;
  end.cause = cause;
  end.reason = std::move(reason);
  return end;
}

// The backend may know better than the port's driver what the board has taken in.
bootmon::QtBootPort::TakenInCount TakenInCount(bootmon::BoardFinder& finder) {
  // The finder is captured by reference, so it must outlive the port that holds this function.
  return [&finder](const std::string& port) { return finder.BytesTakenIn(port); };
}
}  // namespace

Flasher::Flasher(const Settings& settings, fwm::LogSink& sink, Seams seams)
    : settings_(settings),
      sink_(sink),
      pumpIntervalMs_(seams.pumpIntervalMs),
      download_(settings.Download(std::move(seams.download))),
      clock_(std::make_unique<ClockProxy>(seams.clock)),
      log_(sink, *clock_) {
  // The finder is settled before the port, because a port built here asks it for byte counts. An
  // injected port is taken as it is, without that hook.
  finder_ = seams.finder ? std::move(seams.finder) : MakeBoardFinder(settings_);
  audio_ = seams.audio ? std::move(seams.audio) : MakeAudioDevice(settings_);
  if (seams.port) {
    port_ = std::move(seams.port);
  } else {
    auto port = std::make_unique<bootmon::QtBootPort>();
    port->SetTakenInCount(TakenInCount(*finder_));
    port_ = std::move(port);
  }
  pump_ = std::make_unique<bootmon::Pump>(*port_, log_);
  // Zero or less leaves the pump's own interval in place.
  if (seams.pumpIntervalMs > 0) pump_->SetInterval(seams.pumpIntervalMs);
  pump_->SetPace(settings_.pace);
  pump_->SetVerify(settings_.verify);
  recorder_ = std::make_unique<JobRecorder>(settings_, log_);
  // The pump is also the connection's context object, so the slot goes when the pump does. With a
  // board set in use, the set's pumps report through the slots connected in UseBoards, and this
  // one stays silent.
  QObject::connect(pump_.get(), &bootmon::Pump::finished, pump_.get(), [this](bool) {
    if (!boards_) EndBoard(0);
  });
}

// The pump unhooks itself from the port before the port goes.
Flasher::~Flasher() {
  // The tap refers to the finder and to the pump or the board set, so it goes before them.
  tap_.reset();
  boards_.reset();
  pump_.reset();
  port_.reset();
}

firmware::FlashEnv Flasher::Env() {
  if (boards_)
    return firmware::FlashEnv{log_,
                              boards_->Finder(),
                              boards_->Programmer(),
                              settings_.serverUrl,
                              settings_.passPhrase,
                              download_,
                              settings_.passPhraseProblem};
  return firmware::FlashEnv{log_,
                            *finder_,
                            *pump_,
                            settings_.serverUrl,
                            settings_.passPhrase,
                            download_,
                            settings_.passPhraseProblem};
}

// A download that failed for want of a server says so under the job's own line, naming the
// settings file to fix, as `fwmanager versions` does.
bootmon::JobOutcome Flasher::ExplainNoServer(bootmon::JobOutcome outcome) {
  // Success, any other cause and a configured server URL pass through untouched. Otherwise the
  // cause stays Download and the logged line becomes the reason, which RunJob then puts in the
  // history record.
  if (outcome || !settings_.serverUrl.empty() || outcome.cause != bootmon::FailCause::Download)
    return outcome;
  const std::string line = NoServerUrlText(settings_);
  log_.PrintLog(line);
  return bootmon::JobOutcome::Ended(outcome.cause, line);
}

void Flasher::UseBoards(const std::vector<std::string>& ports) {
  // The old set is dropped even for an empty list, which is how the station returns to its single
  // pump.
  boards_.reset();
  if (ports.empty()) return;
  boards_ = std::make_unique<BoardSet>(ports, *finder_, sink_, *clock_,
                                       PumpSettings{settings_.pace, settings_.verify, pumpIntervalMs_});
  const std::vector<bootmon::Pump*> pumps = boards_->Pumps();
  // The index is captured by value and must mean the same board in Pumps(), Results() and
  // running_.
  for (size_t i = 0; i < pumps.size(); ++i) {
    // After the set's own slot, which notes the board's result.
    QObject::connect(pumps[i], &bootmon::Pump::finished, pumps[i], [this, i](bool) { EndBoard(i); });
  }
}

bootmon::JobOutcome Flasher::RunJob(const char* job, std::string version,
                                    const std::function<bootmon::JobOutcome(firmware::FlashEnv&)>& run) {
  // Begin and the running flags come before the job runs, since a board may end while run is still
  // at work and EndBoard ignores boards not marked as running.
  recorder_->Begin(job, std::move(version), settings_.pace, settings_.verify);
  running_.assign(boards_ ? boards_->Size() : 1, true);
  firmware::FlashEnv plain = Env();
  // The tap is a member because it is needed after this method returns: EndBoard reads the found
  // port from it when the pump finishes.
  tap_ = std::make_unique<JobTap>(plain.device, plain.programmer, *recorder_);
  firmware::FlashEnv env{
      plain.log, *tap_, *tap_, plain.baseUrl, plain.passPhrase, plain.download, plain.noPassPhraseLine};
  bootmon::JobOutcome outcome;
  try {
    outcome = run(env);
  } catch (const std::exception& e) {
    // The boards are recorded first, then the same exception goes on to the caller.
    EndEarly(bootmon::FailCause::Other, fwm::OneLine(e.what()));
    throw;
  }
  if (!outcome) {
    EndEarly(outcome.cause, outcome.reason);
  } else if (boards_) {
    // Boards whose port would not open ended before the queue started.
    const std::vector<BoardEnd> results = boards_->Results();
    // A reason together with an idle pump marks a board that has already ended. With three boards
    // of which the second did not open, EndBoard(1) leaves running_ as true, false, true, and the
    // other two end through their pumps. A board already recorded is skipped by EndBoard.
    for (size_t i = 0; i < results.size(); ++i)
      if (!results[i].reason.empty() && !boards_->Pumps()[i]->IsPumping()) EndBoard(i);
  }
  return outcome;
}

void Flasher::EndBoard(size_t board) {
  // Ignores an index outside the current job and a board already recorded, so overlapping reports
  // leave one record.
  if (board >= running_.size() || !running_[board]) return;
  running_[board] = false;
  BoardEnd end;
  if (boards_) {
    const BoardEnd r = boards_->Results()[board];
    end = MakeEnd(r.port, boards_->Pumps()[board]->BoardId(), r.done, r.cause, r.reason);
  } else {
    // The single pump has no result object, so success is read from both an empty failure line and
    // the cause None.
    const bool done = pump_->LastFailure().empty() && pump_->LastCause() == bootmon::FailCause::None;
    end = MakeEnd(tap_ ? tap_->found : std::string(), pump_->BoardId(), done, pump_->LastCause(),
                  pump_->LastFailure());
  }
  recorder_->End(std::move(end));
}

// Gives every board still running the job's own cause and reason, with no board id. In a set, the
// board's port replaces the detected one, and a board with a reason of its own keeps that and its
// cause.
void Flasher::EndEarly(bootmon::FailCause cause, const std::string& reason) {
  std::vector<BoardEnd> results;
  if (boards_) results = boards_->Results();
  for (size_t i = 0; i < running_.size(); ++i) {
    if (!running_[i]) continue;
    running_[i] = false;
    BoardEnd end = MakeEnd(tap_ ? tap_->found : std::string(), {}, false, cause, reason);
    // A board whose port would not open says so itself.
    if (i < results.size()) {
      end.port = results[i].port;
      if (!results[i].reason.empty()) {
        end.cause = results[i].cause;
        end.reason = results[i].reason;
      }
    }
    recorder_->End(std::move(end));
  }
}

// Unlike EndEarly, this keeps the board id the pump has read so far, and the cause is Interrupted
// even for a board in a set with a reason of its own.
void Flasher::EndInterrupted(const std::string& reason) {
  for (size_t i = 0; i < running_.size(); ++i) {
    if (!running_[i]) continue;
    running_[i] = false;
    BoardEnd end = MakeEnd(tap_ ? tap_->found : std::string(), pump_->BoardId(), false,
                           bootmon::FailCause::Interrupted, reason);
    if (boards_) {
      end.port = boards_->Results()[i].port;
      end.uid = boards_->Pumps()[i]->BoardId();
    }
    recorder_->End(std::move(end));
  }
}

bootmon::JobOutcome Flasher::FlashCpu(firmware::CpuJobIO& io) {
  // A saver that came with io wins; the station's own only fills the gap, and it stays in the
  // caller's io afterwards.
  if (!io.saveFields) io.saveFields = fieldsSaver_;
  return RunJob("cpu", {}, [&](firmware::FlashEnv& env) {
    // The version the job chooses is the record's version.
    firmware::CpuJobIO noted = io;
    // The wrapper goes on the copy, so the caller's selectVersion is left alone. Without a
    // selector the version is empty, and that is what gets recorded.
    noted.selectVersion = [&]() {
      std::string version = io.selectVersion ? io.selectVersion() : std::string();
      recorder_->SetVersion(version);
      return version;
    };
    return ExplainNoServer(firmware::RunCpuFlashJob(env, noted));
  });
}

bootmon::JobOutcome Flasher::FlashCpld(const std::function<void()>& showFirstPage) {
  // The version is known beforehand here, so it goes to Begin instead of being set during the job
  // as in FlashCpu.
  return RunJob("cpld", firmware::CPLD_FILE, [&](firmware::FlashEnv& env) {
    return ExplainNoServer(firmware::RunCpldFlashJob(env, showFirstPage));
  });
}

bootmon::JobOutcome Flasher::FlashFile(const std::filesystem::path& file) {
  // The record's version is the base name only, so a file at images/a.bin is noted as a.bin.
  return RunJob("file", file.filename().string(), [&](firmware::FlashEnv& env) {
    return bootmon::FlashLocalFile(file, env.device, env.programmer, log_);
  });
}

}  // namespace app
