#pragma once
// `fwmanager station`: the production line on the command line. One line per board as it
// ends on stdout, then the summary; JSON Lines instead with --json.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/production_line.h"
#include "app/settings.h"
#include "cli/cli.h"
#include "firmware/flash_jobs.h"

namespace cli {

// 0 when every board ended done, 1 when any failed, the firmware could not be prepared or
// stdout could not be written; 2 when a slot exists but is no terminal device.
int RunStation(const app::Settings& settings, const CliContext& ctx, std::ostream& out, std::ostream& err,
               const app::LineOptions& options, bool json, firmware::CpuJobIO& io);

// One board's line: "<slot>\t<identifier>\tdone|failed\t<seconds>\t<reason>", with TAB, line
// ends and backslash in a field written as \t, \n, \r and \\.
std::string StationLine(const std::string& slot, const std::string& uid, bool done, double seconds,
                        const std::string& reason);

}  // namespace cli
