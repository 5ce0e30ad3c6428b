#include "cli/cli_station.h"

#include <QEventLoop>
#include <QObject>
#include <cstdio>
#include <map>
#include <ostream>

#include "app/boards.h"
#include "app/production_line.h"
#include "cli/interrupt.h"
#include "cli/json_events.h"
#include "cli/subcommands.h"
#include "common/error.h"
#include "params/params.h"

namespace cli {

namespace {

// Where the station's news goes: the board lines (or JSON Lines) on out, warnings on err,
// the log lines to the log file (and to out as JSON), a live line per slot on err when it is
// a terminal.
class CliStationOutput final : public app::LineOutput {
 public:
  CliStationOutput(std::ostream& out, std::ostream& err, const CliContext& ctx, bool json)
      : out_(out), err_(err), ctx_(ctx), json_(json), events_(out) {}

  void LogLine(const std::optional<std::string>& port, const std::string& line) override {
    if (ctx_.logFile)
      ctx_.logFile->AddLine(port ? "[" + app::BoardSet::BoardName(*port) + "] " + line : line);
    if (json_) events_.Log(port, UtcNowText(), line);
  }
  void Progress(const std::string& slot, int position, int maximum) override {
    const int percent = maximum > 0 ? int(int64_t(position) * 100 / maximum) : 0;
    if (json_) {
      int& last = percent_[slot];
      if (percent != last) events_.Progress(slot, percent);
      last = percent;
    }
    if (ctx_.progressBar) {
      live_[slot] = std::to_string(percent) + "%";
      Redraw();
    }
  }
  void BoardEnded(const app::BoardEnd& r) override {
    percent_.erase(r.slot);
    if (json_) {
      events_.Result(r);
    } else {
      ClearLive();
      out_ << StationLine(r.slot, r.uid, r.done, r.seconds, r.reason) << std::flush;
    }
    if (ctx_.progressBar) {
      live_[r.slot] = r.done ? "done, waiting for the next board" : "failed, waiting for the next board";
      Redraw();
    }
  }
  void Warning(const std::string& line) override {
    ClearLive();
    err_ << "fwmanager: " << line << '\n' << std::flush;
    if (ctx_.logFile) ctx_.logFile->AddLine(line);
  }
  void ClearLive() {
    if (drawn_ == 0) return;
    err_ << "\033[" << drawn_ << "A\r\033[J" << std::flush;
    drawn_ = 0;
  }

 private:
  void Redraw() {
    ClearLive();
    for (const auto& [slot, text] : live_) err_ << slot << "  " << text << "\n";
    err_ << std::flush;
    drawn_ = int(live_.size());
  }

  std::ostream& out_;
  std::ostream& err_;
  const CliContext& ctx_;
  bool json_;
  JsonEvents events_;
  std::map<std::string, int> percent_;
  std::map<std::string, std::string> live_;
  int drawn_ = 0;
};

// The first signal lets the boards in progress finish; the second ends them.
void ConnectSignals(Interrupts& stop, app::ProductionLine& station, QEventLoop& loop, int& signals) {
  if (!stop.Notifier()) return;
  QObject::connect(stop.Notifier(), &QSocketNotifier::activated, &loop, [&] {
    const int before = signals;
    signals += stop.TakeCount();
    if (before == 0 && signals >= 1) station.Drain();
    if (signals >= 2) station.Abort();
  });
}

}  // namespace

std::string StationLine(const std::string& slot, const std::string& uid, bool done, double seconds,
                        const std::string& reason) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.2f", seconds);
  return slot + "\t" + uid + "\t" + (done ? "done" : "failed") + "\t" + secs + "\t" + reason + "\n";
}

int RunStation(const app::Settings& settings, const CliContext& ctx, std::ostream& out, std::ostream& err,
               const app::LineOptions& options, bool json, firmware::CpuJobIO& io) {
  CliStationOutput output(out, err, ctx, json);
  app::Seams seams;
  seams.clock = ctx.clock;
  seams.download = ctx.download;
  seams.pumpIntervalMs = ctx.pumpIntervalMs;
  app::ProductionLine station(settings, output, std::move(seams));
  Interrupts stop;

  if (const std::optional<bootmon::JobOutcome> ended = station.Prepare(io)) {
    err << "fwmanager: " << ended->reason << '\n';
    return EXIT_FAILED;
  }
  QEventLoop loop;
  int signals = 0;
  ConnectSignals(stop, station, loop, signals);
  station.OnOver([&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
  station.Start(options);
  if (!station.Over()) loop.exec();
  output.ClearLive();
  if (!json) out << station.Done() << " done, " << station.Failed() << " failed\n" << std::flush;
  return station.Failed() == 0 ? EXIT_OK : EXIT_FAILED;
}

// The production line: the CPU firmware prepared once, then every board that appears.
int CmdStation(Job& job, const std::string& sub, const SubArgs& a) {
  ApplyFlashOptions(job, sub, a);
  app::LineOptions args;
  if (auto it = a.lists.find("--slot"); it != a.lists.end())
    for (const std::string& p : it->second) args.slots.push_back(std::filesystem::absolute(p).string());
  if (auto it = a.values.find("--count"); it != a.values.end())
    args.count = CountArg(sub, "--count", it->second, "boards");
  const ChosenVersion chosen = ChooseVersion(job, sub, a);
  if (!chosen.failure.empty()) throw fwm::Error(chosen.failure.front() + "\n" + chosen.failure.back());
  args.version = chosen.version;
  const std::filesystem::path paramsFile = job.ParamsFile();
  const params::DeviceParams fields = params::LoadParameters(paramsFile);
  firmware::CpuJobIO io;
  io.paramsFile = paramsFile;
  io.readFields = [&]() -> const params::DeviceParams& { return fields; };
  io.selectVersion = [&]() -> const std::string& { return chosen.version; };
  io.map = &chosen.map;
  return RunStation(job.settings, job.ctx, job.out, job.err, args, a.flags.count("--json") > 0, io);
}

}  // namespace cli
