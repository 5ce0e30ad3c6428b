#include "app/startup.h"

#include <ostream>

#include "app/run.h"

namespace app {

StartUp LoadRun(const std::optional<std::filesystem::path>& settingsFile,
                const std::optional<std::filesystem::path>& dataDir, const std::filesystem::path& exeDir,
                std::ostream& err, bool loadSettings) {
  StartUp run;
  run.paths = LocatePaths(settingsFile, dataDir, exeDir);
  if (!loadSettings) return run;
  run.settings = LoadSettings(run.paths.settings.path, run.paths.settingsExplicit);
  for (const std::string& w : run.settings.warnings) err << "fwmanager: " << w << '\n';
  return run;
}

void OpenRun(StartUp& run, const std::string& what, bool savesData, bool openLog, std::ostream& err) {
  if (run.paths.privateDataDir && savesData) EnsurePrivateDir(run.paths.dataDir.path);
  if (openLog) run.logFile = OpenLogFile(run.settings, what, err);
}

}  // namespace app
