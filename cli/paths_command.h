#pragma once
// `fwmanager paths`: the files this run uses and why, also when the settings hold a bad value.
#include <iosfwd>

#include "app/paths.h"

namespace cli {

// Prints the settings file, data folder, log file and history that the settings file names
// (with PostgreSQL also the spool). A bad value does not hide the others: its key gets a
// "bad setting:" line, the line of each bad key goes to err and the exit is EXIT_USAGE, as a
// run with these settings would end. A settings file that cannot be read at all shows the
// settings and data lines and says the log and history are unknown.
int ShowPaths(const app::RunPaths& paths, std::ostream& out, std::ostream& err);

}  // namespace cli
