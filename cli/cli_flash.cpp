#include "cli/cli_flash.h"

#include <QEventLoop>
#include <QObject>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>

#include "app/boards.h"
#include "app/same_board.h"
#include "bootmon/qt/pump.h"
#include "cli/interrupt.h"
#include "cli/json_events.h"
#include "common/file_log.h"

namespace cli {

namespace {

constexpr int kBarWidth = 40;

// The progress lines on stderr when it is a terminal: one per board, redrawn in place.
class ProgressView {
 public:
  explicit ProgressView(std::ostream* err) : err_(err) {}
  bool On() const { return err_ != nullptr; }
  void SetLabels(std::vector<std::string> labels) {
    Clear();
    labels_ = std::move(labels);
    rows_.assign(labels_.empty() ? 1 : labels_.size(), {0, 0});
  }
  void Update(size_t row, int position, int maximum) {
    if (!err_ || row >= rows_.size()) return;
    rows_[row] = {position, maximum};
    if (labels_.empty()) {
      *err_ << ProgressLine(position, maximum) << std::flush;
      drawn_ = 1;
      return;
    }
    // Back to the block's first line, then every line again.
    if (drawn_ > 0) *err_ << "\033[" << drawn_ << "A";
    for (size_t i = 0; i < rows_.size(); ++i)
      *err_ << "\r\033[K" << labels_[i] << ProgressLine(rows_[i].first, rows_[i].second).substr(1) << "\n";
    *err_ << std::flush;
    drawn_ = int(rows_.size());
  }
  // Wipes what is drawn so that a log line can take its place; the next update redraws.
  void Clear() {
    if (!err_ || drawn_ == 0) return;
    if (labels_.empty())
      *err_ << "\r\033[K";
    else
      *err_ << "\033[" << drawn_ << "A\r\033[J";
    *err_ << std::flush;
    drawn_ = 0;
  }

 private:
  std::ostream* err_;
  std::vector<std::string> labels_;
  std::vector<std::pair<int, int>> rows_ = {{0, 0}};
  int drawn_ = 0;
};

// stdout as the log, sharing the terminal with the progress lines.
class CliLogSink final : public fwm::LogSink {
 public:
  CliLogSink(std::ostream& out, ProgressView& view, bool escape) : out_(out), view_(view), escape_(escape) {}
  void AddLine(const std::string& line) override {
    view_.Clear();
    out_ << (escape_ ? EscapeControls(line) : line) << '\n' << std::flush;
  }

 private:
  std::ostream& out_;
  ProgressView& view_;
  bool escape_;
};

// stdout as JSON Lines: each log line a log event, with the board it belongs to. One board's
// lines belong to it once its port is open (the downloads before do not); several boards'
// lines come with their port.
class JsonLogSink final : public fwm::LogSink {
 public:
  JsonLogSink(JsonEvents& events, bootmon::BootPort* port) : events_(events), port_(port) {}
  void AddLine(const std::string& line) override {
    if (port_ && !board_ && port_->IsOpen()) board_ = port_->Device();
    events_.Log(board_, UtcNowText(), line);
  }
  void AddBoardLine(const std::string& port, const std::string&, const std::string& line) override {
    events_.Log(port, UtcNowText(), line);
  }
  void SetPort(bootmon::BootPort* port) { port_ = port; }

 private:
  JsonEvents& events_;
  bootmon::BootPort* port_;
  std::optional<std::string> board_;
};

}  // namespace

std::string EscapeControls(const std::string& line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\r' && b != '\n') || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string ProgressLine(int position, int maximum) {
  const int filled = maximum > 0 ? int(int64_t(kBarWidth) * position / maximum) : 0;
  std::string bar =
      "\r[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '.') + "] ";
  return bar + std::to_string(position) + "/" + std::to_string(maximum);
}

std::string BoardTable(const std::vector<app::BoardEnd>& rows) {
  std::vector<std::vector<std::string>> cells = {{"port", "result", "bytes", "seconds"}};
  for (const app::BoardEnd& r : rows) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.2f", r.seconds);
    cells.push_back({r.port, r.done ? "Done" : r.reason, std::to_string(r.bytes), secs});
  }
  std::vector<size_t> width(4, 0);
  for (const auto& row : cells)
    for (size_t c = 0; c < 4; ++c) width[c] = std::max(width[c], row[c].size());
  std::string out;
  for (const auto& row : cells) {
    std::string line;
    for (size_t c = 0; c < 4; ++c) {
      // Numbers line up on the right, texts on the left.
      const std::string pad(width[c] - row[c].size(), ' ');
      line += c >= 2 ? pad + row[c] : row[c] + (c == 3 ? "" : pad);
      if (c < 3) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

namespace {

// The loop ends on a signal as well; the caller then asks stop.Caught().
void QuitOnSignal(Interrupts& stop, QEventLoop& loop) {
  if (stop.Notifier())
    QObject::connect(stop.Notifier(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
}

int Interrupted(app::Flasher& station, ProgressView& view, std::ostream& err) {
  view.Clear();
  station.Log().PrintLog(app::INTERRUPTED_REASON);
  station.EndInterrupted(app::INTERRUPTED_REASON);
  err << "fwmanager: " << app::INTERRUPTED_REASON << '\n';
  return EXIT_FAILED;
}

int RunOneBoard(app::Flasher& station, ProgressView& view, std::ostream& err, Interrupts& stop,
                const FlashJob& job) {
  bootmon::Pump& pump = station.Pump();
  std::optional<bool> ok;
  QEventLoop loop;
  QObject::connect(&pump, &bootmon::Pump::finished, &loop, [&](bool result) {
    ok = result;
    loop.quit();
  });
  if (view.On())
    QObject::connect(&pump, &bootmon::Pump::progressChanged, &loop,
                     [&](int position, int maximum) { view.Update(0, position, maximum); });

  const bootmon::JobOutcome outcome = job(station);
  if (!outcome) {
    err << "fwmanager: " << outcome.reason << '\n';
    return EXIT_FAILED;
  }
  QuitOnSignal(stop, loop);
  if (!ok) loop.exec();
  if (!ok && stop.Caught()) return Interrupted(station, view, err);
  view.Clear();  // a clean line for the prompt
  if (!*ok) {
    err << "fwmanager: " << pump.LastFailure() << '\n';
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

int RunManyBoards(app::Flasher& station, ProgressView& view, std::ostream& table, std::ostream& err,
                  Interrupts& stop, const FlashJob& job) {
  app::BoardSet& boards = *station.Boards();
  std::vector<std::string> labels;
  size_t width = 0;
  for (const app::BoardEnd& r : boards.Results())
    width = std::max(width, app::BoardSet::BoardName(r.port).size());
  for (const app::BoardEnd& r : boards.Results()) {
    std::string name = app::BoardSet::BoardName(r.port);
    labels.push_back(name + std::string(width - name.size(), ' ') + " ");
  }
  view.SetLabels(labels);

  QEventLoop loop;
  const std::vector<bootmon::Pump*> pumps = boards.Pumps();
  for (size_t i = 0; i < pumps.size(); ++i) {
    QObject::connect(pumps[i], &bootmon::Pump::finished, &loop, [&] {
      if (boards.AllEnded()) loop.quit();
    });
    if (view.On())
      QObject::connect(pumps[i], &bootmon::Pump::progressChanged, &loop,
                       [&view, i](int position, int maximum) { view.Update(i, position, maximum); });
  }

  const bootmon::JobOutcome outcome = job(station);
  if (!outcome) {
    err << "fwmanager: " << outcome.reason << '\n';
    return EXIT_FAILED;
  }
  QuitOnSignal(stop, loop);
  if (!boards.AllEnded()) loop.exec();
  if (!boards.AllEnded() && stop.Caught()) return Interrupted(station, view, err);
  view.Clear();

  const std::vector<app::BoardEnd> rows = boards.Results();
  bool allDone = true;
  for (const app::BoardEnd& r : rows) allDone = allDone && r.done;
  table << BoardTable(rows) << std::flush;
  if (!allDone) {
    size_t failed = 0;
    for (const app::BoardEnd& r : boards.Results()) failed += !r.done;
    err << "fwmanager: " << failed << " of " << rows.size() << " boards failed\n";
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

// Each board's end: the warning of a record that could not be written on err, and with
// --json its result event, once the record is durable; a spool's warning that comes later on
// err; progress events as a board's percentage changes.
void ReportBoards(app::Flasher& station, std::ostream& err, JsonEvents* events, QObject& context) {
  station.OnBoardEnded([&err, events](const app::BoardEnd& end) {
    if (end.warning) err << *end.warning << '\n' << std::flush;
    if (events) events->Result(end);
  });
  station.OnHistoryWarning([&err](const std::string& line) { err << line << '\n' << std::flush; });
  if (!events) return;
  std::vector<std::pair<bootmon::Pump*, std::string>> pumps;
  if (station.Boards()) {
    const std::vector<app::BoardEnd> results = station.Boards()->Results();
    for (size_t i = 0; i < results.size(); ++i)
      pumps.emplace_back(station.Boards()->Pumps()[i], results[i].port);
  } else {
    pumps.emplace_back(&station.Pump(), std::string());
  }
  for (auto& [pump, port] : pumps) {
    auto last = std::make_shared<int>(-1);
    QObject::connect(pump, &bootmon::Pump::progressChanged, &context,
                     [events, &station, last, port = port](int position, int maximum) {
                       const int percent = maximum > 0 ? int(int64_t(position) * 100 / maximum) : 0;
                       if (percent == *last) return;
                       *last = percent;
                       events->Progress(port.empty() ? station.Port().Device() : port, percent);
                     });
  }
}

}  // namespace

int RunFlashSession(const app::Settings& settings, const CliContext& ctx, std::ostream& out,
                    std::ostream& err, const FlashTargets& targets, const FlashJob& job) {
  ProgressView view(ctx.progressBar && !targets.json ? &err : nullptr);
  CliLogSink lines(out, view, ctx.escapeControls);
  JsonEvents events(out);
  JsonLogSink jsonLines(events, nullptr);
  fwm::LogSink& sink = targets.json ? static_cast<fwm::LogSink&>(jsonLines) : lines;
  app::Seams seams;
  seams.clock = ctx.clock;
  seams.download = ctx.download;
  seams.pumpIntervalMs = ctx.pumpIntervalMs;
  fwm::TeeLogSink tee(sink, ctx.logFile);  // the log file sees every line stdout does
  app::Flasher station(settings, tee, std::move(seams));
  jsonLines.SetPort(&station.Port());
  Interrupts stop;
  QObject context;

  if (targets.Many()) {
    // A board named twice, or named and found, is still one board: two pumps on one port
    // would mix their strings.
    std::vector<std::string> ports = targets.ports;
    // BootMonitorPort names the board of every job: --all-boards then takes that port alone,
    // as a single job would, and never the other boards on the bus besides it.
    if (targets.allBoards && !settings.device.bootMonitorPort.empty()) {
      if (const std::optional<std::string> p = station.Finder().DetectDevice()) ports.push_back(*p);
    } else if (targets.allBoards) {
      for (const std::string& p : station.Finder().DetectAllDevices()) ports.push_back(p);
    }
    station.UseBoards(app::DistinctBoards(ports));
  }
  ReportBoards(station, err, targets.json ? &events : nullptr, context);
  // No board at all: the job's own detection says so, as on one board.
  // The records are written on a thread of their own: the process waits for them, and only
  // then has every result event been said, also after a job that threw.
  int code = EXIT_FAILED;
  try {
    code = station.Boards() ? RunManyBoards(station, view, targets.json ? err : out, err, stop, job)
                            : RunOneBoard(station, view, err, stop, job);
  } catch (...) {
    station.FlushHistory();
    throw;
  }
  station.FlushHistory();
  return code;
}

}  // namespace cli
