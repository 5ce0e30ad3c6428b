#pragma once
// `fwmanager doctor`: what this machine offers the tool, one line per check, and for each
// problem what to do about it.
#include <iosfwd>

#include "app/paths.h"
#include "cli/cli.h"

namespace cli {

// Checks the boot-monitor boards and audio devices on the bus and whether this user may open
// their nodes, the package's udev rules, ModemManager, the settings file, the server and its
// firmware map (and signatures with FirmwareKey), and the data folder. EXIT_OK when nothing is
// wrong, EXIT_FAILED otherwise. Never prints the pass phrase or a password of the server's URL.
int RunDoctor(const app::RunPaths& paths, const CliContext& ctx, std::ostream& out);

}  // namespace cli
