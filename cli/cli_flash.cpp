#include "cli/cli_flash.h"

#include <sys/stat.h>

#include <QEventLoop>
#include <QObject>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "app/line/boards.h"
#include "app/line/same_board.h"
#include "bootmon/local_flash.h"
#include "cli/interrupt.h"
#include "cli/json_events.h"
#include "cli/subcommands.h"
#include "common/error.h"
#include "common/file_log.h"
#include "firmware/firmware_map.h"
#include "firmware/flash_jobs.h"
#include "params/params.h"

namespace cli {

namespace {

constexpr int BAR_WIDTH = 40;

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

// stdout as JSON Lines: each log line a log event, its text the message alone (the event has
// its own time), with the board it belongs to. One board's lines belong to it once its port is
// open (the downloads before do not); several boards' lines come with their port.
class JsonLogSink final : public fwm::LogSink {
 public:
  explicit JsonLogSink(JsonEvents& events) : events_(events) {}
  void AddLine(const std::string& line) override { events_.Log(Board(), UtcNowText(), line); }
  void AddStampedLine(const std::string&, const std::string& message) override {
    events_.Log(Board(), UtcNowText(), message);
  }
  void AddBoardLine(const std::string& port, const std::string&, const std::string& line) override {
    events_.Log(port, UtcNowText(), line);
  }
  void AddStampedBoardLine(const std::string& port, const std::string&, const std::string&,
                           const std::string& message) override {
    events_.Log(port, UtcNowText(), message);
  }
  void SetPort(bootmon::BootPort* port) { port_ = port; }

 private:
  const std::optional<std::string>& Board() {
    if (port_ && !board_ && port_->IsOpen()) board_ = port_->Device();
    return board_;
  }
  JsonEvents& events_;
  bootmon::BootPort* port_ = nullptr;
  std::optional<std::string> board_;
};

}  // namespace

std::string EscapeControls(const std::string& line) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\r' && b != '\n') || b == 0x7F) {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string ProgressLine(int position, int maximum) {
  const int filled = maximum > 0 ? int(int64_t(BAR_WIDTH) * position / maximum) : 0;
  std::string bar =
      "\r[" + std::string(size_t(filled), '#') + std::string(size_t(BAR_WIDTH - filled), '.') + "] ";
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

// The loop a callback quits lives no longer than the function that runs it.
struct ForgetFinished {
  app::Flasher& station;
  ~ForgetFinished() { station.OnFinished(nullptr); }
};

int RunOneBoard(app::Flasher& station, ProgressView& view, std::ostream& err, Interrupts& stop,
                const FlashJob& job) {
  std::optional<bool> ok;
  QEventLoop loop;
  const ForgetFinished forget{station};
  station.OnFinished([&](size_t, bool result) {
    ok = result;
    loop.quit();
  });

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
    err << "fwmanager: " << station.LastFailure() << '\n';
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
  const ForgetFinished forget{station};
  station.OnFinished([&](size_t, bool) {
    if (boards.AllEnded()) loop.quit();
  });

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
// --json its result event; the progress bars, and progress events as a board's percentage
// changes (only once a board is found: every event names its board's port).
void ReportBoards(app::Flasher& station, std::ostream& err, JsonEvents* events, ProgressView& view) {
  station.OnBoardEnded([&err, events](const app::BoardEnd& end) {
    if (end.warning) err << "fwmanager: " << *end.warning << '\n' << std::flush;
    if (events) events->Result(end);
  });
  station.OnHistoryWarning([&err](const std::string& line) {
    err << "fwmanager: " << line << '\n' << std::flush;
  });
  station.OnHistoryNote([&err](const std::string& line) {
    err << "fwmanager: " << line << '\n' << std::flush;
  });
  auto last = std::make_shared<std::map<size_t, int>>();
  station.OnProgress([events, &view, last](size_t board, const std::string& port, int position, int maximum) {
    if (view.On()) view.Update(board, position, maximum);
    if (!events) return;
    const int percent = maximum > 0 ? int(int64_t(position) * 100 / maximum) : 0;
    auto [at, fresh] = last->try_emplace(board, percent);
    if (!fresh && at->second == percent) return;
    at->second = percent;
    events->Progress(port, percent);
  });
}

}  // namespace

int RunFlashSession(const app::Settings& settings, const CliContext& ctx, std::ostream& out,
                    std::ostream& err, const FlashTargets& targets, const FlashJob& job) {
  ProgressView view(ctx.progressBar && !targets.json ? &err : nullptr);
  CliLogSink lines(out, view, ctx.escapeControls);
  JsonEvents events(out);
  JsonLogSink jsonLines(events);
  fwm::LogSink& sink = targets.json ? static_cast<fwm::LogSink&>(jsonLines) : lines;
  app::Seams seams;
  seams.clock = ctx.clock;
  seams.download = ctx.download;
  seams.pumpIntervalMs = ctx.pumpIntervalMs;
  fwm::TeeLogSink tee(sink, ctx.logFile);  // the log file sees every line stdout does
  app::Flasher station(settings, tee, std::move(seams));
  jsonLines.SetPort(&station.Port());
  Interrupts stop;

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
  ReportBoards(station, err, targets.json ? &events : nullptr, view);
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

// --- The flash subcommands -------------------------------------------------------------------

namespace {

// The boards a flash subcommand names: --port (repeatable) and --all-boards. A relative name
// is taken from the working folder (the serial port would look for it under /dev). The log
// says only "Could not open device P" for a port that is not there; stderr says why.
FlashTargets Targets(const SubArgs& a, std::ostream& err) {
  FlashTargets t;
  if (auto it = a.lists.find("--port"); it != a.lists.end()) {
    for (const std::string& p : it->second) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0)
        err << "fwmanager: --port " << p << ": " << std::strerror(errno) << '\n';
      t.ports.push_back(std::filesystem::absolute(p).string());
    }
  }
  t.allBoards = a.flags.count("--all-boards") > 0;
  t.json = a.flags.count("--json") > 0;
  return t;
}

}  // namespace

int CmdVersions(Job& job, const std::string&, const SubArgs&) {
  std::vector<std::string> versions;
  const firmware::FetchResult r =
      firmware::FetchVersionList(job.settings.serverUrl, versions, job.settings.Download(job.ctx.download));
  if (!r) {
    if (job.settings.serverUrl.empty()) throw fwm::Error(app::NoServerUrlText(job.settings));
    throw fwm::Error(r.Line(firmware::MAP_WHAT));
  }
  for (const std::string& v : versions) job.out << v << '\n';
  return EXIT_OK;
}

// --pace and --verify win over the settings for this run.
void ApplyFlashOptions(Job& job, const std::string& sub, const SubArgs& a) {
  if (auto it = a.values.find("--pace"); it != a.values.end()) {
    const std::optional<bootmon::Pace> pace = app::ParsePace(it->second);
    if (!pace) throw UsageError(sub + ": --pace takes ready or 50ms, not " + it->second);
    job.settings.pace = *pace;
  }
  if (a.flags.count("--verify")) job.settings.verify = true;
}

ChosenVersion ChooseVersion(Job& job, const std::string& sub, const SubArgs& a) {
  ChosenVersion out;
  // Start-up fills the version list once; the job flashes the chosen entry, else the first.
  // The job reads its offsets from this same download: one flash, one map request.
  out.map = firmware::FetchMap(job.settings.serverUrl, job.settings.Download(job.ctx.download));
  const firmware::FetchResult& listed = out.map.result;
  const std::vector<std::string> versions =
      listed ? firmware::ParseVersionList(out.map.text) : std::vector<std::string>();
  std::optional<size_t> chosen;
  if (auto it = a.values.find("--version"); it != a.values.end()) {
    if (!listed) {
      out.version = it->second;
      out.failure = {
          "The firmware map cannot be downloaded, so version \"" + it->second + "\" cannot be chosen",
          listed.Line(firmware::MAP_WHAT)};
      return out;
    }
    // An empty name is a name like any other: it matches an empty entry, or nothing.
    auto found = std::find(versions.begin(), versions.end(), it->second);
    if (found == versions.end())
      throw UsageError(sub + ": version \"" + it->second + "\" is not in the firmware map's list");
    chosen = size_t(found - versions.begin());
  }
  const std::optional<size_t> index = firmware::VersionToFlash(chosen, versions.size());
  out.version = index ? versions[*index] : std::string();
  return out;
}

int CmdFlashCpu(Job& job, const std::string& sub, const SubArgs& a) {
  ApplyFlashOptions(job, sub, a);
  const ChosenVersion chosen = ChooseVersion(job, sub, a);
  const std::filesystem::path paramsFile = job.ParamsFile();
  const params::DeviceParams fields = params::LoadParameters(paramsFile);
  return RunFlashSession(
      job.settings, job.ctx, job.out, job.err, Targets(a, job.err), [&](app::Flasher& station) {
        // The version asked for cannot be had: the job ends as any job that fails before a board.
        if (!chosen.failure.empty())
          return station.EndJob("cpu", chosen.version, bootmon::FailCause::Download, chosen.failure);
        firmware::CpuJobIO io;
        io.paramsFile = paramsFile;
        io.readFields = [&]() -> const params::DeviceParams& { return fields; };
        io.selectVersion = [&]() -> const std::string& { return chosen.version; };
        io.imageName = nullptr;  // one job per run: "index.html" until the map names another
        io.map = &chosen.map;
        return station.FlashCpu(io, chosen.version);
      });
}

int CmdFlashCpld(Job& job, const std::string& sub, const SubArgs& a) {
  ApplyFlashOptions(job, sub, a);
  return RunFlashSession(job.settings, job.ctx, job.out, job.err, Targets(a, job.err),
                         [](app::Flasher& station) { return station.FlashCpld({}); });
}

int CmdFlashFile(Job& job, const std::string& sub, const SubArgs& a) {
  ApplyFlashOptions(job, sub, a);
  const std::filesystem::path file = a.positional[0];
  // Refused before any port opens, also when several boards would take it.
  if (std::optional<std::string> empty = bootmon::EmptyImageProblem(file))
    throw fwm::Error(sub + ": " + *empty);
  return RunFlashSession(job.settings, job.ctx, job.out, job.err, Targets(a, job.err),
                         [&](app::Flasher& station) { return station.FlashFile(file); });
}

}  // namespace cli
