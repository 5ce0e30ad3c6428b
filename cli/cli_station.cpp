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
#include "cli/line_face.h"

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

// The station's own output and, once it is there, the window's.
class TeeOutput final : public app::LineOutput {
 public:
  explicit TeeOutput(app::LineOutput& first) : first_(first) {}
  void SetSecond(app::LineOutput* second) { second_ = second; }

  void LogLine(const std::optional<std::string>& port, const std::string& line) override {
    first_.LogLine(port, line);
    if (second_) second_->LogLine(port, line);
  }
  void Progress(const std::string& slot, int position, int maximum) override {
    first_.Progress(slot, position, maximum);
    if (second_) second_->Progress(slot, position, maximum);
  }
  void BoardEnded(const app::BoardEnd& result) override {
    first_.BoardEnded(result);
    if (second_) second_->BoardEnded(result);
  }
  void Warning(const std::string& line) override {
    first_.Warning(line);
    if (second_) second_->Warning(line);
  }
  void SlotChanged(const app::SlotStatus& status, bool gone) override {
    first_.SlotChanged(status, gone);
    if (second_) second_->SlotChanged(status, gone);
  }

 private:
  app::LineOutput& first_;
  app::LineOutput* second_ = nullptr;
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

int RunStationWindow(const app::Settings& settings, const CliContext& ctx, std::ostream& out,
                     std::ostream& err, app::LineOptions& options, firmware::CpuJobIO& io,
                     const std::function<void()>& again) {
  // The tiles show each slot's progress: no live lines on the terminal besides.
  CliContext quiet = ctx;
  quiet.progressBar = false;
  CliStationOutput own(out, err, quiet, false);
  TeeOutput output(own);
  app::Seams seams;
  seams.clock = ctx.clock;
  seams.download = ctx.download;
  seams.pumpIntervalMs = ctx.pumpIntervalMs;
  app::ProductionLine line(settings, output, std::move(seams));
  Interrupts stop;

  const auto prepare = [&]() {
    std::optional<bootmon::JobOutcome> ended = line.Prepare(io);
    if (ended) err << "fwmanager: " << ended->reason << '\n' << std::flush;
    return ended;
  };
  const std::optional<bootmon::JobOutcome> failure = prepare();
  if (failure && options.count) return EXIT_FAILED;
  const auto retry = [&] {
    if (again) again();
    return prepare();
  };

  QEventLoop loop;
  bool started = false, closing = false;
  const auto quit = [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); };
  // Ends the run: at once when no board was started, else once the boards in progress end.
  const auto close = [&] {
    closing = true;
    if (!started || line.Over())
      quit();
    else
      line.Drain();
  };
  LineFaceRequest request{line, settings, options, retry, {}, close};
  request.start = [&] {
    if (started) return;
    started = true;
    line.Start(options);
  };
  std::unique_ptr<LineFace> face = ctx.lineWindow(request);
  output.SetSecond(&face->Output());
  line.OnOver([&] {
    face->Over();
    const bool counted = options.count && line.Done() + line.Failed() >= *options.count;
    if (closing || counted) quit();
  });
  int signals = 0;
  if (stop.Notifier())
    QObject::connect(stop.Notifier(), &QSocketNotifier::activated, &loop, [&] {
      const int before = signals;
      signals += stop.TakeCount();
      if (before == 0 && signals >= 1) close();
      if (signals >= 2) line.Abort();
    });
  face->Show(failure);
  loop.exec();
  output.SetSecond(nullptr);
  face.reset();
  if (!started) return EXIT_FAILED;
  out << line.Done() << " done, " << line.Failed() << " failed\n" << std::flush;
  return line.Failed() == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace cli
