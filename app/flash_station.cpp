/*
 * Runs a flash job on one board or on several, using a finder, audio device, boot port and pump
 * that are either injected through the seams or built from the settings. Env decides what a job
 * works with: the board set when UseBoards has made one, otherwise the station's own finder and
 * pump, so UseBoards has to come before the job it is meant for. The CPU and CPLD jobs pass their
 * outcome through ExplainNoServer, while a local file goes straight to the programmer.
 */
#include "app/flash_station.h"

#include "app/boards.h"
#include "app/device_factory.h"
#include "app/paths.h"
#include "bootmon/local_flash.h"
#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"

namespace app {

// The log keeps a reference to its clock, built before the seams are looked at.
class FlashStation::ClockProxy final : public fwm::Clock {
 public:
  // The injected clock is not owned and has to outlive the log's use of it; null falls back to
  // system_.
  explicit ClockProxy(const fwm::Clock* injected) : injected_(injected) {}
  std::tm Now() const override { return injected_ ? injected_->Now() : system_.Now(); }

 private:
  const fwm::Clock* injected_;
  fwm::SystemClock system_;
};

namespace {
// The backend may know better than the port's driver what the board has taken in.
bootmon::QtBootPort::TakenInCount TakenInCount(bootmon::BoardFinder& finder) {
  // The finder is captured by reference, so it must outlive the port that holds this function.
  return [&finder](const std::string& port) { return finder.BytesTakenIn(port); };
}
}  // namespace

FlashStation::FlashStation(const Settings& settings, fwm::LogSink& sink, StationSeams seams)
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
}

// The pump unhooks itself from the port before the port goes.
FlashStation::~FlashStation() {
  boards_.reset();
  pump_.reset();
  port_.reset();
}

firmware::FlashEnv FlashStation::Env() {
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
bootmon::JobOutcome FlashStation::ExplainNoServer(bootmon::JobOutcome outcome) {
  // Success, any other cause and a configured server URL pass through untouched. Otherwise the
  // cause stays Download and only the reason becomes the logged line.
  if (outcome || !settings_.serverUrl.empty() || outcome.cause != bootmon::FailCause::Download)
    return outcome;
  const std::string line = NoServerUrlText(settings_);
  log_.PrintLog(line);
  return bootmon::JobOutcome::Ended(outcome.cause, line);
}

void FlashStation::UseBoards(const std::vector<std::string>& ports) {
  // The old set is dropped even for an empty list, which is how the station returns to its single
  // pump.
  boards_.reset();
  if (ports.empty()) return;
  boards_ = std::make_unique<BoardSet>(ports, *finder_, sink_, *clock_, pumpIntervalMs_);
  // The set has its own pumps, so the pace and verify choices given to pump_ in the constructor
  // must be repeated for each of them.
  for (bootmon::Pump* pump : boards_->Pumps()) {
    pump->SetPace(settings_.pace);
    pump->SetVerify(settings_.verify);
  }
}

bootmon::JobOutcome FlashStation::FlashCpu(firmware::CpuJobIO& io) {
  // A saver that came with io wins; the station's own only fills the gap, and it stays in the
  // caller's io afterwards.
  if (!io.saveFields) io.saveFields = fieldsSaver_;
  firmware::FlashEnv env = Env();
  return ExplainNoServer(firmware::RunCpuFlashJob(env, io));
}

bootmon::JobOutcome FlashStation::FlashCpld(const std::function<void()>& showFirstPage) {
  firmware::FlashEnv env = Env();
  return ExplainNoServer(firmware::RunCpldFlashJob(env, showFirstPage));
}

bootmon::JobOutcome FlashStation::FlashFile(const std::filesystem::path& file) {
  firmware::FlashEnv env = Env();
  return bootmon::FlashLocalFile(file, env.device, env.programmer, log_);
}

}  // namespace app
