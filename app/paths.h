#pragma once
// Where a run's files live: the settings file, the folder of params.ini and tessel.ini and the
// log file, each with the reason it was chosen (`fwmanager paths` prints them).
//
// Portable use keeps everything beside the executable; an installed copy (a folder the user
// cannot write) uses the user's XDG folders instead.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app {

struct Settings;
struct BadSetting;

struct Located {
  std::filesystem::path path;
  std::string why;
};

struct RunPaths {
  Located settings;
  bool settingsExplicit = false;  // named by --settings: it must exist
  Located dataDir;
  bool privateDataDir = false;  // the user's data folder: created with mode 0700 before a save
};

inline constexpr const char* APP_FOLDER = "fwmanager";
inline constexpr const char* SETTINGS_FILE_NAME = "fwmanager.ini";
// The device parameters' file in the data folder.
inline constexpr const char* PARAMS_FILE_NAME = "params.ini";
// The log file's name in the user's state folder.
inline constexpr const char* LOG_FILE_NAME = "fwmanager.log";
// The SQLite history's name in the user's state folder.
inline constexpr const char* HISTORY_FILE_NAME = "history.sqlite";

// The settings file: --settings; else the first that exists of fwmanager.ini beside the
// executable, $XDG_CONFIG_HOME/fwmanager/fwmanager.ini, then each $XDG_CONFIG_DIRS folder's
// fwmanager/fwmanager.ini (/etc/xdg by default); else the user's file, which is then missing
// and gives the defaults.
// The data folder: --data-dir; else the executable's folder when it already holds params.ini or
// tessel.ini, or the user can write it and it is not an installed prefix's bin folder; else
// $XDG_DATA_HOME/fwmanager.
RunPaths LocatePaths(const std::optional<std::filesystem::path>& settingsOption,
                     const std::optional<std::filesystem::path>& dataDirOption,
                     const std::filesystem::path& exeDir);

// The log file: LogFile (relative to the settings file's folder), nothing for LogFile=none,
// else $XDG_STATE_HOME/fwmanager/fwmanager.log (~/.local/state when the variable is unset).
std::optional<Located> LocateLogFile(const Settings& settings);

// Where the settings keep the history: History=PATH (relative to the settings file's
// folder), nothing for History=none, else $XDG_STATE_HOME/fwmanager/history.sqlite. A
// PostgreSQL history is shown without its password.
std::optional<Located> LocateHistory(const Settings& settings);

// $XDG_STATE_HOME, or ~/.local/state when it is unset or not an absolute path.
std::filesystem::path UserStateHome();

// Creates `dir` when it is missing: its parents as usual, the folder itself with mode 0700 so
// that another user cannot read the stored files. Throws fwm::Error naming the folder.
void EnsurePrivateDir(const std::filesystem::path& dir);

// What `fwmanager paths` prints: "settings: PATH (why)", "data: ...", "log: ...", "history: ...".
// No log or history: History=none or LogFile=none.
std::string PathsReport(const RunPaths& paths, const std::optional<Located>& log,
                        const std::optional<Located>& history);

// The same for settings read with LoadSettingsNotingBad: the log and history the file names,
// then one line "bad setting: KEY=VALUE (why); ..." per refused key. A bad History shows as
// "history: unusable (...)", since no run would use it.
std::string PathsReport(const RunPaths& paths, const Settings& settings, const std::vector<BadSetting>& bad);

// "No ServerURL in FILE": the line both faces give when the settings name no server; when FILE
// does not exist, a line that says so, where settings are looked for and how to make them.
std::string NoServerUrlText(const Settings& settings);

// The search order, for --help.
std::string SearchOrderText();

}  // namespace app
