#pragma once
// The start of every run, the window's and each subcommand's alike: where the files are, the
// settings and their warnings, the private data folder and the run's log file.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/paths.h"
#include "app/settings.h"
#include "common/file_log.h"

namespace app {

// Keeps the SQL drivers' own messages off stderr: Qt SQL, QSQLITE and QPSQL report through
// Qt's message handler in their own words ("QSqlQuery::exec: database not open", "Unable to
// free statement: ...", a blank line after each libpq text), and the history already says
// what matters of them in its own line. Every other Qt message goes on as before. Called
// first thing in main; a second call changes nothing.
void QuietSqlDriverMessages();

// Whether a Qt message (its logging category and text) is one of the SQL drivers' own.
bool IsSqlDriverMessage(std::string_view category, std::string_view text);

struct StartUp {
  RunPaths paths;
  Settings settings;
  std::unique_ptr<fwm::FileLogSink> logFile;  // null: LogFile=none, or the caller keeps its own
};

// Locates the files (the options, else the search order from exeDir) and, with loadSettings,
// loads the settings, saying each of their warnings on err ("fwmanager: ..."). Throws
// SettingsError. A run that reads the settings its own way (paths, doctor) loads none here.
StartUp LoadRun(const std::optional<std::filesystem::path>& settingsFile,
                const std::optional<std::filesystem::path>& dataDir, const std::filesystem::path& exeDir,
                std::ostream& err, bool loadSettings = true);

// Then makes the user's private data folder when the run may write to it (savesData), and
// opens the log file with its header naming what runs (the subcommand, or "window") unless
// openLog is false. Throws fwm::Error when the data folder cannot be made.
void OpenRun(StartUp& run, const std::string& what, bool savesData, bool openLog, std::ostream& err);

}  // namespace app
