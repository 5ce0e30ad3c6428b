/*
 * Runs one flash job on the command line and turns its end into an exit code. Log lines go through
 * a tee to stdout and the log file, while the progress bar and failure messages go to the error
 * stream. The job starts the work, then a local Qt event loop waits for the pump's finished
 * signal.
 */
#include "shell/cli_flash.h"

#include <QEventLoop>
#include <QObject>
#include <optional>
#include <ostream>

#include "bootmon/qt/pump.h"
#include "common/file_log.h"

namespace shell {

namespace {

constexpr int kBarWidth = 40;

// stdout as the log, sharing the terminal line with the progress bar.
class CliLogSink final : public fwm::LogSink {
 public:
  CliLogSink(std::ostream& out, std::ostream* bar, bool escape) : out_(out), bar_(bar), escape_(escape) {}
  void AddLine(const std::string& line) override {
    // On a terminal the bar shares the screen line: wipe it, the next step redraws it.
    if (bar_) *bar_ << "\r\033[K" << std::flush;
    out_ << (escape_ ? EscapeControls(line) : line) << '\n' << std::flush;
  }

 private:
  std::ostream& out_;
  std::ostream* bar_;
  bool escape_;
};

}  // namespace

std::string EscapeControls(const std::string& line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is escaped too, while bytes from 0x80 up pass, so UTF-8 text survives. ESC (0x1B)
    // becomes \x1B.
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
  // Widened to 64 bits so that the product cannot overflow: 3 of 8 fills 40 * 3 / 8 = 15 cells.
  // With a positive maximum, position must lie within 0 to maximum.
  const int filled = maximum > 0 ? int(int64_t(kBarWidth) * position / maximum) : 0;
  std::string bar =
      "\r[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '.') + "] ";
  return bar + std::to_string(position) + "/" + std::to_string(maximum);
}

int RunFlashSession(const Settings& settings, const CliContext& ctx, std::ostream& out, std::ostream& err,
                    const FlashJob& job) {
  CliLogSink sink(out, ctx.progressBar ? &err : nullptr, ctx.escapeControls);
  StationSeams seams;
  seams.clock = ctx.clock;
  seams.download = ctx.download;
  seams.pumpIntervalMs = ctx.pumpIntervalMs;
  fwm::TeeLogSink tee(sink, ctx.logFile);  // the log file sees every line stdout does
  FlashStation station(settings, tee, std::move(seams));
  bootmon::Pump& pump = station.Pump();

  std::optional<bool> ok;
  QEventLoop loop;
  // Connected before the job starts, so an early finish is not missed.
  QObject::connect(&pump, &bootmon::Pump::finished, &loop, [&](bool result) {
    ok = result;
    loop.quit();
  });
  if (ctx.progressBar) {
    QObject::connect(&pump, &bootmon::Pump::progressChanged, &loop, [&](int position, int maximum) {
      err << ProgressLine(position, maximum) << std::flush;
    });
  }

  const bootmon::JobOutcome outcome = job(station);
  if (!outcome) {
    err << "fwmanager: " << outcome.reason << '\n';
    return EXIT_FAILED;
  }
  // A finish during the job call has already set ok. Quitting a loop that is not yet running has
  // no effect, so exec would then wait for a signal already spent.
  if (!ok) loop.exec();
  if (ctx.progressBar) err << "\r\033[K" << std::flush;  // a clean line for the prompt
  if (!*ok) {
    err << "fwmanager: " << pump.LastFailure() << '\n';
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

}  // namespace shell
