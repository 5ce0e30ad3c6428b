#include "cli/cli_station.h"

#include <QEventLoop>
#include <QObject>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>

#include "app/line/boards.h"
#include "app/line/line_run.h"
#include "app/line/production_line.h"
#include "app/line/same_board.h"
#include "cli/fd_output.h"
#include "cli/interrupt.h"
#include "cli/json_events.h"
#include "cli/subcommands.h"
#include "common/error.h"
#include "common/text.h"
#include "params/params.h"

namespace cli {

namespace {

// Where the station's news goes: the board lines (or JSON Lines) on out, warnings on err,
// the log lines to the log file (and to out as JSON), a live line per slot on err when it is
// a terminal.
class CliStationOutput final : public app::LineOutput {
 public:
  CliStationOutput(std::ostream& out, std::ostream& err, const CliContext& ctx, bool json)
      : out_(out),
        err_(err),
        ctx_(ctx),
        json_(json),
        events_(out),
        stdout_(dynamic_cast<FdOutput*>(out.rdbuf())) {
    // The program's stdout goes out on a thread of its own, which finds a reader that went (or
    // stopped reading) even while the station prints nothing.
    if (stdout_)
      stdout_->OnLost([this] {
        QMetaObject::invokeMethod(
            &news_, [this] { CheckOutput(); }, Qt::QueuedConnection);
      });
  }
  ~CliStationOutput() override {
    if (stdout_) stdout_->OnLost({});
  }
  CliStationOutput(const CliStationOutput&) = delete;
  CliStationOutput& operator=(const CliStationOutput&) = delete;

  // Called once when stdout can no longer be written (its reader went or stopped reading, the
  // disk is full).
  void OnOutputLost(std::function<void()> callback) { onOutputLost_ = std::move(callback); }
  // Whether stdout failed; what was written to it so far has been tried.
  bool OutputLost() {
    if (stdout_) stdout_->Settle();
    CheckOutput();
    return lost_;
  }

  void LogLine(const std::optional<std::string>& port, const std::string& stamp,
               const std::string& message) override {
    const std::string line = stamp + message;
    if (ctx_.logFile)
      ctx_.logFile->AddLine(port ? "[" + fwm::EscapeField(app::BoardSet::BoardName(*port)) + "] " + line
                                 : line);
    // The event has its own time: the text is the message alone.
    if (json_) events_.Log(port, UtcNowText(), message);
    CheckOutput();
  }
  void Progress(const std::string& slot, int position, int maximum) override {
    const int percent = maximum > 0 ? int(int64_t(position) * 100 / maximum) : 0;
    if (json_) {
      int& last = percent_[slot];
      if (percent != last) events_.Progress(slot, percent);
      last = percent;
      CheckOutput();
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
    CheckOutput();
    if (ctx_.progressBar) {
      live_[r.slot] = r.done ? "done, waiting for the next board" : "failed, waiting for the next board";
      Redraw();
    }
  }
  void Warning(const std::string& line) override {
    ClearLive();
    err_ << "fwmanager: " << fwm::MessageLine(line) << '\n' << std::flush;
    if (ctx_.logFile) ctx_.logFile->AddLine(fwm::MessageLine(line));
  }
  void NotPrepared(const bootmon::JobOutcome& failure) override {
    ClearLive();
    err_ << "fwmanager: " << failure.reason << '\n' << std::flush;
  }
  void Note(const std::string& line) override { Say(line); }
  // Said on stderr alone: what the station tells its operator whatever stdout is.
  void Say(const std::string& line) {
    ClearLive();
    err_ << "fwmanager: " << fwm::MessageLine(line) << '\n' << std::flush;
  }
  void ClearLive() {
    if (drawn_ == 0) return;
    err_ << "\033[" << drawn_ << "A\r\033[J" << std::flush;
    drawn_ = 0;
  }

 private:
  void Redraw() {
    ClearLive();
    for (const auto& [slot, text] : live_) err_ << fwm::EscapeField(slot) << "  " << text << "\n";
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
  bool lost_ = false;
  std::function<void()> onOutputLost_;
  FdOutput* stdout_;  // null when out is not the program's stdout (tests that print to a string)
  QObject news_;      // where stdout's writing thread hands its news to the station's thread

  // A result that cannot reach its reader is a failed run, as for every job; the boards in
  // progress still finish and are recorded, but no new board is started for a reader that
  // is gone.
  void CheckOutput() {
    if (lost_ || (out_.good() && !(stdout_ && stdout_->Error() != 0))) return;
    lost_ = true;
    if (onOutputLost_) onOutputLost_();
  }
};

// Each signal goes to the run: the first lets the boards in progress finish, the next end them.
void ConnectSignals(Interrupts& stop, app::LineRun& run, QObject& context,
                    const std::function<void()>& first) {
  if (!stop.Notifier()) return;
  QObject::connect(stop.Notifier(), &QSocketNotifier::activated, &context, [&stop, &run, first] {
    for (int n = stop.TakeCount(); n > 0; --n)
      if (run.Signal() && first) first();
  });
}

// A slot that can never hold a board is a mistake in the command, not a failed flash.
std::optional<std::string> BadSlot(const std::vector<std::string>& slots) {
  for (const std::string& slot : slots)
    if (app::KindOf(slot) == app::NodeKind::Other)
      return "station: --slot " + fwm::EscapeField(slot) + " is " + app::DescribeNode(slot) +
             ", not a terminal device";
  return std::nullopt;
}

// Where the station waits for boards, for its opening line.
std::string WhereBoards(const app::Settings& settings, const app::LineOptions& options) {
  if (options.slots.empty())
    return std::string("every board in boot mode (") + bootmon::BackendName(settings.device.backend) +
           " backend)";
  std::string text = options.slots.size() == 1 ? "the slot " : "the slots ";
  for (size_t i = 0; i < options.slots.size(); ++i)
    text += (i ? ", " : "") + fwm::EscapeField(options.slots[i]);
  return text;
}

// What the line takes from the command line's context (tests shorten the waits).
app::Seams LineSeams(const CliContext& ctx) {
  app::Seams seams;
  seams.clock = ctx.clock;
  seams.download = ctx.download;
  seams.pumpIntervalMs = ctx.pumpIntervalMs;
  return seams;
}

}  // namespace

std::string StationLine(const std::string& slot, const std::string& uid, bool done, double seconds,
                        const std::string& reason) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.2f", seconds);
  return fwm::EscapeField(slot) + "\t" + fwm::EscapeField(uid) + "\t" + (done ? "done" : "failed") + "\t" +
         secs + "\t" + fwm::EscapeField(reason) + "\n";
}

int RunStation(const app::Settings& settings, const CliContext& ctx, std::ostream& out, std::ostream& err,
               const app::LineOptions& options, bool json, firmware::CpuJobIO& io) {
  if (const std::optional<std::string> bad = BadSlot(options.slots)) {
    err << "fwmanager: " << *bad << " (try fwmanager --help)\n";
    return EXIT_USAGE;
  }
  CliStationOutput output(out, err, ctx, json);
  app::LineRun run(settings, options, io, LineSeams(ctx));
  run.AddOutput(output);
  Interrupts stop(2);  // the first signal drains: the last boards' records still reach the server

  const auto summary = [&] {
    output.ClearLive();
    // Under --json stdout carries events only.
    if (json)
      err << "fwmanager: " << run.Summary() << '\n' << std::flush;
    else
      out << run.Summary() << '\n' << std::flush;
  };
  // A reader that went during the preparation gets no board started for it.
  if (run.Prepare() || output.OutputLost()) {
    summary();
    return EXIT_FAILED;
  }
  output.Say("serving " + (options.version.empty() ? std::string("the firmware") : options.version) +
             " (SHA-256 " + run.Line().ImageSha().substr(0, 16) + "..., " +
             std::to_string(run.Line().Image().Size()) + " bytes); waiting for boards on " +
             WhereBoards(settings, options));
  QObject context;
  ConnectSignals(stop, run, context, [&output] {
    output.Say("Stopping: no new board is started; the boards in progress finish (again to abort them)");
  });
  output.OnOutputLost([&run] { run.Drain(); });
  run.Start();
  run.Exec();
  // The run's line stops listening before its output goes: news of stdout that comes later
  // drains nothing.
  output.OnOutputLost({});
  summary();
  if (output.OutputLost()) return EXIT_FAILED;
  return run.ExitStatus();
}

int RunStationWindow(const app::Settings& settings, const CliContext& ctx, std::ostream& out,
                     std::ostream& err, const app::LineOptions& options, firmware::CpuJobIO& io,
                     const std::function<std::string()>& reread) {
  // The tiles show each slot's progress: no live lines on the terminal besides.
  CliContext quiet = ctx;
  quiet.progressBar = false;
  CliStationOutput own(out, err, quiet, false);
  app::LineRun run(settings, options, io, LineSeams(ctx), reread);
  run.AddOutput(own);
  Interrupts stop(2);  // the first signal drains: the last boards' records still reach the server

  // The window offers Retry; with --count the run ends as on the command line.
  if (run.Prepare(options.count.has_value()) && options.count) {
    out << run.Summary() << '\n' << std::flush;
    return EXIT_FAILED;
  }
  std::unique_ptr<app::LineFace> face = ctx.lineWindow(run);
  run.AddOutput(face->Output());
  QObject context;
  ConnectSignals(stop, run, context, {});
  run.Exec(face.get());
  run.RemoveOutput(face->Output());
  face.reset();
  if (!run.Started()) return EXIT_FAILED;
  out << run.Summary() << '\n' << std::flush;
  return run.ExitStatus();
}

// The production line: the CPU firmware prepared once, then every board that appears.
int CmdStation(Job& job, const std::string& sub, const SubArgs& a) {
  const bool window = a.flags.count("--window") > 0;
  if (window && a.flags.count("--json")) throw UsageError(sub + ": --window and --json exclude each other");
  if (window && !job.ctx.lineWindow)
    throw fwm::Error(sub + ": --window: this program was built without the window");
  ApplyFlashOptions(job, sub, a);
  app::LineOptions args;
  if (auto it = a.lists.find("--slot"); it != a.lists.end())
    for (const std::string& p : it->second) args.slots.push_back(std::filesystem::absolute(p).string());
  if (auto it = a.values.find("--count"); it != a.values.end())
    args.count = CountArg(sub, "--count", it->second, "boards");
  const std::filesystem::path paramsFile = job.ParamsFile();
  const params::DeviceParams fields = params::LoadParameters(paramsFile);
  firmware::CpuJobIO io;
  io.paramsFile = paramsFile;
  io.readFields = [&]() -> const params::DeviceParams& { return fields; };
  // A map that cannot be had leaves the version asked for unchecked: the preparation tries again
  // and ends as every job ends, in a result and a record that keep the name asked for. In the
  // window a failed preparation is a banner with Retry, which asks for the map again.
  ChosenVersion chosen;
  const auto choose = [&] {
    chosen = ChooseVersion(job, sub, a);
    io.map = chosen.failure.empty() ? &chosen.map : nullptr;
    args.version = chosen.version;
  };
  choose();
  io.selectVersion = [&]() -> const std::string& { return chosen.version; };
  if (!window)
    return RunStation(job.settings, job.ctx, job.out, job.err, args, a.flags.count("--json") > 0, io);
  return RunStationWindow(job.settings, job.ctx, job.out, job.err, args, io, [&] {
    if (!io.map || !chosen.map.result) {
      try {
        choose();
      } catch (const UsageError&) {
        // A version the map does not list: the banner says so at the next attempt.
      }
    }
    return chosen.version;
  });
}

}  // namespace cli
