/*
 * Runs a flash job on one board or on a board set and has each board's end recorded once. A job
 * passes through RunJob, which begins the record, marks the boards as running and puts a tap
 * before the finder and programmer to note the port and the image. The running_ flags join the
 * ways a board can end: a finished callback, an early end and an interruption each clear the flag
 * before recording, so the first one wins. Whether boards_ is null decides between the one board
 * and the set, and UseBoards settles that before a job starts.
 */
#include "app/line/flasher.h"

#include "app/device_factory.h"
#include "app/line/board_run.h"
#include "app/line/boards.h"
#include "app/paths.h"
#include "bootmon/local_flash.h"
#include "bootmon/qt/pump.h"
#include "common/error.h"

namespace app {

// The log keeps a reference to its clock, built before the seams are looked at.
class Flasher::ClockProxy final : public fwm::Clock {
 public:
  // The injected clock is not owned and must outlive this object; null falls back to the system
  // clock.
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
  // single is null when a board set is flashed, because its boards got their ports when the set
  // was built.
  JobTap(bootmon::BoardFinder& finder, bootmon::Programmer& programmer, JobRecorder& recorder,
         BoardRun* single)
      : finder_(finder), programmer_(programmer), recorder_(recorder), single_(single) {}
  std::string found;  // the port the job's detection found; empty: none

  std::optional<std::string> DetectDevice() override {
    std::optional<std::string> port = finder_.DetectDevice();
    // No board found is kept as an empty string, here and in the run, and the constructor's
    // progress callback passes nothing on while the run's port is empty.
    found = port.value_or(std::string());
    // The one board's run is that board's from now on: its progress and end name it.
    if (single_) single_->SetPort(found);
    return port;
  }
  std::vector<std::string> DetectAllDevices() override { return finder_.DetectAllDevices(); }
  std::optional<uint64_t> BytesTakenIn(const std::string& port) override {
    return finder_.BytesTakenIn(port);
  }

  bootmon::BootPort& Port() override { return programmer_.Port(); }
  void SetPosition(int position) override { programmer_.SetPosition(position); }
  void ProgramFlash(fwm::ImageBuffer image, int32_t securityBit) override {
    // Must come before the move below, which gives the image away. It also puts the hash and size
    // in place before the queue starts, so a board's end finds them.
    recorder_.SetImage(image.Bytes());
    programmer_.ProgramFlash(std::move(image), securityBit);
  }
  void SetReadIdentity(bool on) override { programmer_.SetReadIdentity(on); }
  const std::string& BoardId() const override { return programmer_.BoardId(); }

 private:
  bootmon::BoardFinder& finder_;
  bootmon::Programmer& programmer_;
  JobRecorder& recorder_;
  BoardRun* single_;
};

// The one board's run as the job sees it: its port, and its pump started through the run so
// that the run's clock starts with the queue.
class Flasher::OneBoard final : public bootmon::Programmer {
 public:
  explicit OneBoard(BoardRun& run) : run_(run) {}
  bootmon::BootPort& Port() override { return run_.Serial(); }
  void SetPosition(int position) override { run_.Pump().SetPosition(position); }
  void ProgramFlash(fwm::ImageBuffer image, int32_t securityBit) override {
    run_.Flash(std::move(image), securityBit);
  }
  void SetReadIdentity(bool on) override { run_.Pump().SetReadIdentity(on); }
  const std::string& BoardId() const override { return run_.Pump().BoardId(); }

 private:
  BoardRun& run_;
};

namespace {
// Leaves seconds and bytes alone, because JobRecorder::End fills in both.
BoardEnd MakeEnd(std::string port, std::string uid, bool done, bootmon::FailCause cause, std::string reason) {
  BoardEnd end;
  end.port = std::move(port);
  end.uid = std::move(uid);
  end.done = done;
  end.cause = cause;
  end.reason = std::move(reason);
  return end;
}

// The one board's lines go into the station's own sink, as the station's log writes them.
class ForwardSink final : public fwm::LogSink {
 public:
  // The run takes ownership of the sink it is given, while the station's sink is only borrowed;
  // this small wrapper is what the run may own.
  explicit ForwardSink(fwm::LogSink& inner) : inner_(inner) {}
  void AddLine(const std::string& line) override { inner_.AddLine(line); }
  void AddRawLine(const std::string& line) override { inner_.AddRawLine(line); }
  void AddStampedLine(const std::string& stamp, const std::string& message) override {
    inner_.AddStampedLine(stamp, message);
  }

 private:
  fwm::LogSink& inner_;
};
}  // namespace

// Members are built in the order the header declares them, so clock_ exists before log_ takes a
// reference to it, and settings_ before download_ is derived from it. Keep that order when adding
// members.
Flasher::Flasher(const Settings& settings, fwm::LogSink& sink, Seams seams)
    : settings_(settings),
      sink_(sink),
      pumpIntervalMs_(seams.pumpIntervalMs),
      download_(settings.Download(std::move(seams.download))),
      clock_(std::make_unique<ClockProxy>(seams.clock)),
      log_(sink, *clock_) {
  finder_ = seams.finder ? std::move(seams.finder) : MakeBoardFinder(settings_);
  audio_ = seams.audio ? std::move(seams.audio) : MakeAudioDevice(settings_);
  // Built after finder_ and clock_, which it is handed by reference, and before one_, which refers
  // to it. It starts with no port; the tap names one when a job detects its board.
  single_ = std::make_unique<BoardRun>(std::string(), std::make_unique<ForwardSink>(sink_), *clock_, *finder_,
                                       PumpSettings{settings_.pace, settings_.verify, pumpIntervalMs_},
                                       std::move(seams.port));
  one_ = std::make_unique<OneBoard>(*single_);
  recorder_ = std::make_unique<JobRecorder>(settings_, log_);
  single_->OnFinished([this](bool ok) {
    // With a set in use, the set's callbacks record the ends and this run's signal is ignored.
    if (boards_) return;
    EndBoard(0);
    if (finished_) finished_(0, ok);
  });
  single_->OnProgress([this](int position, int maximum) {
    if (!boards_ && progress_ && !single_->Port().empty()) progress_(0, single_->Port(), position, maximum);
  });
}

// The runs' pumps unhook themselves from their ports before the ports go.
Flasher::~Flasher() {
  // Users go before what they use: tap_ refers to the programmer of boards_ or to one_, and one_
  // refers to single_. The finder, clock and log are destroyed only after this body, so the runs
  // can still reach them here.
  tap_.reset();
  boards_.reset();
  one_.reset();
  single_.reset();
}

bootmon::BootPort& Flasher::Port() {
  return single_->Serial();
}
bootmon::Pump& Flasher::Pump() {
  return single_->Pump();
}
std::string Flasher::LastFailure() {
  return single_->Pump().LastFailure();
}

// RunJob replaces the finder and programmer given here with its tap. A job run directly on this
// environment would leave neither its port nor its image in the record.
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
                            *one_,
                            settings_.serverUrl,
                            settings_.passPhrase,
                            download_,
                            settings_.passPhraseProblem};
}

// A download that failed for want of a server says so under the job's own line, naming the
// settings file to fix, as `fwmanager versions` does.
bootmon::JobOutcome Flasher::ExplainNoServer(bootmon::JobOutcome outcome) {
  // Rewords only a failed download with an empty server address; a started job, another cause or a
  // configured server passes through unchanged. The cause is kept, and since this runs inside the
  // job body, the record gets the new line as its reason.
  if (outcome || !settings_.serverUrl.empty() || outcome.cause != bootmon::FailCause::Download)
    return outcome;
  const std::string line = NoServerUrlText(settings_);
  log_.PrintLog(line);
  return bootmon::JobOutcome::Ended(outcome.cause, line);
}

// Call this between jobs: the last job's tap keeps references into the old set until RunJob
// replaces it. An empty list only drops the set, which puts the jobs back on the one board.
void Flasher::UseBoards(const std::vector<std::string>& ports) {
  boards_.reset();
  if (ports.empty()) return;
  boards_ = std::make_unique<BoardSet>(ports, *finder_, sink_, *clock_,
                                       PumpSettings{settings_.pace, settings_.verify, pumpIntervalMs_});
  // After the set has noted the board's result.
  boards_->OnFinished([this](size_t board, bool ok) {
    EndBoard(board);
    if (finished_) finished_(board, ok);
  });
  boards_->OnProgress([this](size_t board, int position, int maximum) {
    if (progress_) progress_(board, boards_->Run(board).Port(), position, maximum);
  });
}

// The order of the steps matters. Begin comes first, so that every end finds this job's facts and
// start time. The running_ flags are set before the job body runs, because EndBoard ignores a
// board that is not marked. When the body succeeds, the boards stay marked and are recorded later,
// as their pumps finish.
bootmon::JobOutcome Flasher::RunJob(const char* job, std::string version,
                                    const std::function<bootmon::JobOutcome(firmware::FlashEnv&)>& run) {
  recorder_->Begin(job, std::move(version), settings_.pace, settings_.verify);
  running_.assign(boards_ ? boards_->Size() : 1, true);
  firmware::FlashEnv plain = Env();
  // Forgets the previous job's port, so progress is held back until this job has found its own
  // board.
  if (!boards_) single_->SetPort({});
  // Kept as a member rather than a local, because EndInterrupted may ask it for the port after
  // this method has returned.
  tap_ =
      std::make_unique<JobTap>(plain.device, plain.programmer, *recorder_, boards_ ? nullptr : single_.get());
  // One tap fills both the finder and the programmer slot, so it sees the detection and the
  // queueing of the same job.
  firmware::FlashEnv env{
      plain.log, *tap_, *tap_, plain.baseUrl, plain.passPhrase, plain.download, plain.noPassPhraseLine};
  bootmon::JobOutcome outcome;
  try {
    outcome = run(env);
  } catch (const std::exception& e) {
    // A throw is charged to the board that detection found, if there was one, and then passed on
    // so the caller still sees it.
    EndEarly(bootmon::FailCause::Other, fwm::MessageLine(e.what()), true);
    throw;
  }
  if (!outcome) {
    EndEarly(outcome.cause, outcome.reason, false);
  } else if (boards_) {
    // Boards whose port would not open ended before the queue started.
    const std::vector<BoardEnd> results = boards_->Results();
    // A reason together with an idle pump marks such a board. With the reasons "", "busy" and ""
    // only index 1 is ended here; the other two end through the finished callback.
    for (size_t i = 0; i < results.size(); ++i)
      if (!results[i].reason.empty() && !boards_->Run(i).Pump().IsPumping()) EndBoard(i);
  }
  return outcome;
}

// Records a board at most once per job. The flag is cleared before the recorder is called, so a
// second call does nothing, and neither does an index beyond the job's boards.
void Flasher::EndBoard(size_t board) {
  if (board >= running_.size() || !running_[board]) return;
  running_[board] = false;
  BoardEnd end;
  if (boards_) {
    const BoardEnd r = boards_->Results()[board];
    // The set does not copy an identifier into its results, so it is read from the board's own
    // pump.
    end = MakeEnd(r.port, boards_->Run(board).Pump().BoardId(), r.done, r.cause, r.reason);
  } else {
    end = single_->End();
  }
  recorder_->End(std::move(end));
}

// Ends every board still marked, with the job's cause unless the board has a reason of its own. If
// board 1 of three failed to open with "busy" and the job then fails, boards 0 and 2 get the job's
// reason and board 1 keeps "busy".
void Flasher::EndEarly(bootmon::FailCause cause, const std::string& reason, bool atBoard) {
  std::vector<BoardEnd> results;
  // Stays empty for the one board, so the size check below leaves the port as the tap gave it.
  if (boards_) results = boards_->Results();
  for (size_t i = 0; i < running_.size(); ++i) {
    if (!running_[i]) continue;
    running_[i] = false;
    BoardEnd end = MakeEnd(atBoard && tap_ ? tap_->found : std::string(), {}, false, cause, reason);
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

// Unlike an ordinary early end, this names the port found and the board's identifier, since the
// pump may already be at work. With two boards of which the first is done, running_ is {false,
// true} and only the second is recorded as interrupted.
void Flasher::EndInterrupted(const std::string& reason) {
  for (size_t i = 0; i < running_.size(); ++i) {
    if (!running_[i]) continue;
    running_[i] = false;
    BoardEnd end = MakeEnd(tap_ ? tap_->found : std::string(), single_->Pump().BoardId(), false,
                           bootmon::FailCause::Interrupted, reason);
    if (boards_) {
      end.port = boards_->Results()[i].port;
      end.uid = boards_->Run(i).Pump().BoardId();
    }
    recorder_->End(std::move(end));
  }
}

bootmon::JobOutcome Flasher::FlashCpu(firmware::CpuJobIO& io, std::string asked) {
  // Done before io is copied below, so the copy carries the saver too. It is written into the
  // caller's io and stays there after the job.
  if (!io.saveFields) io.saveFields = fieldsSaver_;
  return RunJob("cpu", std::move(asked), [&](firmware::FlashEnv& env) {
    // The version the job chooses is the record's version.
    firmware::CpuJobIO noted = io;
    // Only the copy gets the wrapper, which calls the caller's selector through io. Wrapping io
    // itself would make the selector call itself without end.
    noted.selectVersion = [&]() {
      std::string version = io.selectVersion ? io.selectVersion() : std::string();
      recorder_->SetVersion(version);
      return version;
    };
    return ExplainNoServer(firmware::RunCpuFlashJob(env, noted));
  });
}

bootmon::JobOutcome Flasher::FlashCpld(const std::function<void()>& showFirstPage) {
  return RunJob("cpld", firmware::CPLD_FILE, [&](firmware::FlashEnv& env) {
    return ExplainNoServer(firmware::RunCpldFlashJob(env, showFirstPage));
  });
}

bootmon::JobOutcome Flasher::EndJob(const char* job, std::string version, bootmon::FailCause cause,
                                    const std::vector<std::string>& lines) {
  // The body flashes nothing: it returns an ended outcome, and RunJob then makes the records the
  // way it does for any early end.
  return RunJob(job, std::move(version), [&](firmware::FlashEnv&) {
    for (const std::string& line : lines) log_.PrintLog(line);
    // Without lines the reason is empty; the check is needed because back() on an empty vector is
    // undefined.
    return bootmon::JobOutcome::Ended(cause, lines.empty() ? std::string() : lines.back());
  });
}

bootmon::JobOutcome Flasher::FlashFile(const std::filesystem::path& file) {
  // The record keeps only the last part of the path, "a.bin" for "/tmp/a.bin". The outcome skips
  // ExplainNoServer, as a local file needs no server.
  return RunJob("file", file.filename().string(), [&](firmware::FlashEnv& env) {
    return bootmon::FlashLocalFile(file, env.device, env.programmer, log_);
  });
}

}  // namespace app
