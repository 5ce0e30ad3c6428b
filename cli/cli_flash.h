#pragma once
// The flash subcommands (their handlers: cli/subcommands.h): one job on a flasher of its own,
// then a local event loop until every board it flashes has ended, told by the flasher.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/line/flasher.h"
#include "app/settings.h"
#include "bootmon/programmer.h"
#include "cli/cli.h"

namespace cli {

// Starts one job on the station (FlashCpu, FlashCpld or FlashFile).
using FlashJob = std::function<bootmon::JobOutcome(app::Flasher&)>;

// The boards a flash subcommand names; none: the one board device detection finds.
struct FlashTargets {
  std::vector<std::string> ports;  // --port, in the order given
  bool allBoards = false;          // --all-boards: every board device access finds
  bool json = false;               // --json: JSON Lines on out, human messages on err only
  bool Many() const { return allBoards || !ports.empty(); }
};

// Log lines go to out as the log shows them; the reason a job ended early, or the pump's
// failure, also goes to err. 0 after "Done", 1 when the job ended early or the pump failed.
// With several boards every board's lines carry its name, the run ends with a table of the
// boards (port, result, bytes, seconds) on out, and it is 0 only when every board is done.
// Every board's end leaves a history record; a record that cannot be written says so in the
// log and on err and changes nothing else. With targets.json, out carries only JSON Lines (log,
// progress and one result per board) and the table goes to err. Core errors propagate.
int RunFlashSession(const app::Settings& settings, const CliContext& ctx, std::ostream& out,
                    std::ostream& err, const FlashTargets& targets, const FlashJob& job);

// The table that ends a run on several boards: port, "Done" or the line that ended the board,
// bytes, seconds.
std::string BoardTable(const std::vector<app::BoardEnd>& rows);

// The progress bar drawn on a terminal: "\r[#####.....]  12/518".
std::string ProgressLine(int position, int maximum);

// A log line as a terminal may show it: control bytes other than CR and LF (escape sequences
// from a confused or hostile monitor) become "\xHH"; everything else is left as it is.
std::string EscapeControls(const std::string& line);

}  // namespace cli
