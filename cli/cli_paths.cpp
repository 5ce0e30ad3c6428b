// The subcommands that look at the run's surroundings: paths and doctor.
#include <ostream>

#include "app/history.h"
#include "app/paths.h"
#include "app/settings.h"
#include "cli/doctor.h"
#include "cli/subcommands.h"

namespace cli {

// Prints the three paths even when the settings cannot be read: that is when they are needed.
int CmdPaths(Job& job, const std::string&, const SubArgs&) {
  const app::RunPaths& paths = job.paths;
  std::ostream& out = job.out;
  std::ostream& err = job.err;
  app::Settings settings;
  try {
    settings = app::LoadSettings(paths.settings.path, paths.settingsExplicit);
  } catch (const app::SettingsError& e) {
    const app::Settings defaults;
    out << app::PathsReport(
        paths, app::Located{app::UserStateHome() / app::APP_FOLDER / app::LOG_FILE_NAME, "the default"},
        app::LocateHistory(defaults));
    err << "fwmanager: " << e.what() << '\n';
    return EXIT_USAGE;
  }
  out << app::PathsReport(paths, app::LocateLogFile(settings), app::LocateHistory(settings))
      << app::SpoolReport(settings);
  return EXIT_OK;
}

int CmdDoctor(Job& job, const std::string&, const SubArgs&) {
  return RunDoctor(job.paths, job.ctx, job.out);
}

}  // namespace cli
