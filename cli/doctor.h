#pragma once
// `fwmanager doctor`: what this machine offers the tool, one line per check, and for each
// problem what to do about it.
#include <iosfwd>

#include "app/paths.h"
#include "cli/cli.h"

namespace cli {

// Checks what this run uses: the settings file (each bad value, while the others are checked as
// the file says them); with DeviceBackend=usb the boot-monitor boards and audio devices on the
// bus and whether this user may open their nodes, the package's udev rules and ModemManager,
// with DeviceBackend=sim the simulated boards; the server and its firmware map (and signatures
// with FirmwareKey); the pass phrase (file); the data folder; the log file; the history (an
// SQLite file: writable, its schema version; PostgreSQL: answers within its connect timeout,
// table flashes there, this role may INSERT and SELECT, records waiting in the spool).
// EXIT_OK when nothing is wrong, EXIT_FAILED otherwise. Never prints the pass phrase or a
// password of the server's or the history's URI.
int RunDoctor(const app::RunPaths& paths, const CliContext& ctx, std::ostream& out);

}  // namespace cli
