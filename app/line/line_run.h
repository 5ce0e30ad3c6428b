#pragma once
// A production line from its start to its end, the same for every face: the firmware prepared
// (and prepared again on a retry), the slots armed, the drain, the abort, the close, the summary
// and the exit status. The command line and the line's window each add an output and show what
// they hear; neither runs any of it itself.
#include <QEventLoop>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/line/production_line.h"
#include "app/settings.h"
#include "bootmon/outcome.h"
#include "firmware/flash_jobs.h"

namespace app {

// Every output the line speaks to, each told everything in the order they were added.
class LineOutputs final : public LineOutput {
 public:
  void Add(LineOutput& output) { outputs_.push_back(&output); }
  void Remove(LineOutput& output);

  void LogLine(const std::optional<std::string>& port, const std::string& stamp,
               const std::string& message) override;
  void Progress(const std::string& slot, int position, int maximum) override;
  void BoardEnded(const BoardEnd& result) override;
  void Warning(const std::string& line) override;
  void Note(const std::string& line) override;
  void SlotChanged(const SlotStatus& status, bool gone) override;
  void NotPrepared(const bootmon::JobOutcome& failure) override;

 private:
  std::vector<LineOutput*> outputs_;
};

class LineRun;

// A face that stays while the line runs (the line's window): it is shown once the first
// preparation ended, and starts the line itself once the firmware is ready.
class LineFace {
 public:
  virtual ~LineFace() = default;
  // The face's share of the line's news.
  virtual LineOutput& Output() = 0;
  // The firmware is ready (failure empty: the face starts the line) or could not be prepared
  // (the face says why and may retry).
  virtual void Show(const std::optional<bootmon::JobOutcome>& failure) = 0;
  // Serving is over: no board is started any more and none is in progress.
  virtual void ServingEnded() = 0;
};

// Makes the face of a run (main.cpp hands in the window's).
using LineFaceHook = std::function<std::unique_ptr<LineFace>(LineRun& run)>;

class LineRun {
 public:
  // reread: reads again what a preparation rests on (the firmware map) before a retry and
  // returns the version name it now chooses; empty: nothing to read again.
  LineRun(const Settings& settings, LineOptions options, firmware::CpuJobIO& io, Seams seams = {},
          std::function<std::string()> reread = {});
  ~LineRun();
  LineRun(const LineRun&) = delete;
  LineRun& operator=(const LineRun&) = delete;

  void AddOutput(LineOutput& output) { outputs_.Add(output); }
  void RemoveOutput(LineOutput& output) { outputs_.Remove(output); }

  const Settings& RunSettings() const { return settings_; }
  const LineOptions& Options() const { return options_; }
  ProductionLine& Line() { return *line_; }

  // One attempt at the firmware. A failure is told (NotPrepared), recorded as every job's
  // failure is, and returned; counted: it counts among the boards, as when the run ends with it.
  std::optional<bootmon::JobOutcome> Prepare(bool counted = true);
  // Another attempt, after reading again what the preparation rests on; never counted.
  std::optional<bootmon::JobOutcome> Retry();

  // Starts serving boards, once: the firmware is ready.
  void Start();
  bool Started() const { return started_; }
  // No board is started any more; the boards in progress finish.
  void Drain() { line_->Drain(); }
  // The boards in progress end now, failed with cause interrupted.
  void Abort() { line_->Abort(); }
  // The run ends: at once when no board was started, else once the boards in progress end.
  void Close();
  // A signal came: the first closes the run (the boards in progress finish), the next abort
  // them. True for the first.
  bool Signal();

  // Shows the face (when there is one) and runs until the run ends: the count was reached, or it
  // was closed and no board is in progress; without a face, once serving is over.
  void Exec(LineFace* face = nullptr);

  size_t Done() const { return line_->Done(); }
  size_t Failed() const { return line_->Failed(); }
  // "<d> done, <f> failed".
  std::string Summary() const;
  // 0 when the line served and every board ended done; 1 otherwise.
  int ExitStatus() const;

 private:
  void Quit();

  Settings settings_;
  LineOptions options_;
  firmware::CpuJobIO& io_;
  std::function<std::string()> reread_;
  LineOutputs outputs_;
  std::unique_ptr<ProductionLine> line_;
  std::optional<bootmon::JobOutcome> failure_;
  QEventLoop loop_;
  LineFace* face_ = nullptr;
  bool started_ = false;
  bool closing_ = false;
  int signals_ = 0;
};

}  // namespace app
