#pragma once
// The line's window as `fwmanager station --window` sees it. The command line links no widgets:
// main.cpp hands in the hook that makes the window (window/line_window.h), and the station runs
// the same line, prints the same board lines and records the same rows as without it.
#include <functional>
#include <memory>
#include <optional>

#include "app/line/production_line.h"
#include "app/settings.h"
#include "bootmon/outcome.h"

namespace cli {

// What the window may do with the run: the line itself (Start, Drain, Abort), and the run's own
// steps around it.
struct LineFaceRequest {
  app::ProductionLine& line;
  const app::Settings& settings;
  const app::LineOptions& options;  // the version may change when a Retry reads the map anew
  // One more attempt at preparing the firmware (the banner's Retry): nothing when ready.
  std::function<std::optional<bootmon::JobOutcome>()> prepare;
  // Starts serving boards, once the firmware is ready.
  std::function<void()> start;
  // The operator closes the window: the run ends once no board is in progress (the boards in
  // progress finish first).
  std::function<void()> close;
};

class LineFace {
 public:
  virtual ~LineFace() = default;
  // The window's share of the line's news; the station's own output gets it all too.
  virtual app::LineOutput& Output() = 0;
  // Shows the window: the firmware is ready (failure empty; the window starts the line) or could
  // not be prepared (the banner says why and offers Retry).
  virtual void Show(const std::optional<bootmon::JobOutcome>& failure) = 0;
  // Serving is over: no board is started any more and none is in progress.
  virtual void Over() = 0;
};

using LineFaceHook = std::function<std::unique_ptr<LineFace>(const LineFaceRequest&)>;

}  // namespace cli
