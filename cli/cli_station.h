#pragma once
// `fwmanager station`: the production line on the command line. One line per board as it
// ends on stdout, then the summary; JSON Lines instead with --json.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/line/production_line.h"
#include "app/settings.h"
#include "cli/cli.h"
#include "firmware/flash_jobs.h"

namespace cli {

// 0 when every board ended done, 1 when any failed, the firmware could not be prepared or
// stdout could not be written; 2 when a slot exists but is no terminal device.
int RunStation(const app::Settings& settings, const CliContext& ctx, std::ostream& out, std::ostream& err,
               const app::LineOptions& options, bool json, firmware::CpuJobIO& io);

// The same station in the line's window (ctx.lineWindow): the same board lines and summary on
// stdout, the same log file and records. A signal drains and ends the run, as does closing the
// window; with a count the run ends once that many boards have ended, and a preparation failure
// ends it at once (exit 1); without a count the window offers Retry, before which `reread` runs
// (it may change io: the map downloaded anew) and names the version chosen from it.
int RunStationWindow(const app::Settings& settings, const CliContext& ctx, std::ostream& out,
                     std::ostream& err, const app::LineOptions& options, firmware::CpuJobIO& io,
                     const std::function<std::string()>& reread);

// One board's line: "<slot>\t<identifier>\tdone|failed\t<seconds>\t<reason>", with TAB, line
// ends and backslash in a field written as \t, \n, \r and \\.
std::string StationLine(const std::string& slot, const std::string& uid, bool done, double seconds,
                        const std::string& reason);

}  // namespace cli
