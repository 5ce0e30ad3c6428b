/*
 * Reports the paths of a run in one of two ways, depending on whether the settings load. Bad
 * values are collected in a list and the full report still follows; a SettingsError leaves only
 * what RunPaths already holds. The report goes to out, while problems go to err.
 */
#include "cli/paths_command.h"

#include <ostream>
#include <string>
#include <vector>

#include "app/history/history.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/settings.h"
#include "cli/cli.h"
#include "common/error.h"

namespace cli {

int ShowPaths(const app::RunPaths& paths, std::ostream& out, std::ostream& err) {
  std::vector<app::BadSetting> bad;
  app::Settings settings;
  try {
    settings = app::LoadSettingsNotingBad(paths.settings.path, paths.settingsExplicit, bad);
  } catch (const app::SettingsError& e) {
    out << "settings: " << paths.settings.path.string() << " (" << paths.settings.why << ")\n"
        << "data: " << paths.dataDir.path.string() << " (" << paths.dataDir.why << ")\n"
        << "log: unknown (the settings file cannot be read)\n"
        << "history: unknown (the settings file cannot be read)\n";
    err << "fwmanager: " << fwm::MessageLine(e.what()) << '\n';
    return EXIT_USAGE;
  }
  out << app::PathsReport(paths, settings, bad) << app::SpoolReport(settings);
  // This warning leaves the exit code alone; only entries in bad turn it into EXIT_USAGE.
  if (const std::string w = app::KeysOutsideWarning(settings); !w.empty()) err << "fwmanager: " << w << '\n';
  for (const app::BadSetting& b : bad) err << "fwmanager: " << fwm::MessageLine(b.problem) << '\n';
  return bad.empty() ? EXIT_OK : EXIT_USAGE;
}

}  // namespace cli
