/*
 * Decides where the settings, data, log and history live, and pairs each place with the reason it
 * was chosen. LocatePaths needs only the command line's options and the executable's folder, so it
 * can run before any settings are read; LocateLogFile and LocateHistory work from a filled
 * Settings. The PathsReport overloads turn these results into text. Locating only looks at the
 * disk: EnsurePrivateDir is the one function here that creates anything.
 */
#include "app/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "actions/store.h"
#include "app/pg_uri.h"
#include "app/settings.h"
#include "common/error.h"

namespace app {

namespace fs = std::filesystem;

namespace {

fs::path P(const QString& s) {
  return fs::path(s.toStdString());
}

// The error_code form makes a missing or unreachable path count as "no file" instead of throwing,
// so the search simply moves on to the next candidate.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// access() asks the kernel with the real user's rights, which is what a save will meet.
bool Writable(const fs::path& dir) {
  // Creating a file in a folder takes search permission as well as write permission.
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// An installed copy (PREFIX/bin beside PREFIX/share/applications/fwmanager.desktop) keeps the
// user's files in the user's folders even when its folder is writable (root, a prefix in the
// home): /usr/bin/params.ini would be shared by every user and lost with the package.
bool Installed(const fs::path& exeDir) {
  // Expects exeDir without a trailing slash: the parent of "/usr/bin" is "/usr", but that of
  // "/usr/bin/" is "/usr/bin", and the desktop file would be missed.
  return IsFile(exeDir.parent_path() / "share" / "applications" / "fwmanager.desktop");
}

}  // namespace

// The settings file and the data folder are chosen independently: naming one by option does not
// move the other. Paths given by option are taken unchecked, and settingsExplicit lets the caller
// insist that the named settings file exists.
RunPaths LocatePaths(const std::optional<fs::path>& settingsOption,
                     const std::optional<fs::path>& dataDirOption, const fs::path& exeDir) {
  RunPaths out;

  const fs::path userConfig = P(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)) /
                              APP_FOLDER / SETTINGS_FILE_NAME;
  if (settingsOption) {
    out.settings = {*settingsOption, "named by --settings"};
    out.settingsExplicit = true;
  } else if (IsFile(exeDir / SETTINGS_FILE_NAME)) {
    out.settings = {exeDir / SETTINGS_FILE_NAME, "beside the executable (portable use)"};
  } else if (IsFile(userConfig)) {
    out.settings = {userConfig, "the user's settings ($XDG_CONFIG_HOME)"};
  } else {
    // standardLocations lists $XDG_CONFIG_HOME first, then $XDG_CONFIG_DIRS (/etc/xdg).
    const QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    // Starts at 1 because entry 0 is the user's own folder, already tried as userConfig. The first
    // folder that has the file wins, since a filled path ends the loop.
    for (qsizetype i = 1; i < dirs.size() && out.settings.path.empty(); ++i) {
      const fs::path system = P(dirs[i]) / APP_FOLDER / SETTINGS_FILE_NAME;
      if (IsFile(system)) out.settings = {system, "system-wide settings ($XDG_CONFIG_DIRS)"};
    }
    // The path is filled even though no file is there, so that reports and messages can still name
    // a place.
    if (out.settings.path.empty())
      out.settings = {userConfig,
                      "not found: built-in defaults; the user's settings file would be read from here"};
  }

  if (dataDirOption) {
    out.dataDir = {*dataDirOption, "named by --data-dir"};
  } else if (IsFile(exeDir / PARAMS_FILE_NAME) || IsFile(exeDir / actions::STORE_FILE_NAME)) {
    // Files already there outweigh both tests below: an installed or read-only folder that holds
    // params.ini remains the data folder, so stored data is not left behind for an empty one.
    out.dataDir = {exeDir, "beside the executable, which holds the files (portable use)"};
  } else if (!Installed(exeDir) && Writable(exeDir)) {
    out.dataDir = {exeDir, "beside the executable, whose folder is writable (portable use)"};
  } else {
    out.dataDir = {P(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)) / APP_FOLDER,
                   Installed(exeDir) ? "the user's data folder ($XDG_DATA_HOME); the executable is installed"
                                     : "the user's data folder ($XDG_DATA_HOME); the executable's folder is "
                                       "not writable"};
    // Set in this branch alone; a folder named by option or found beside the executable is not
    // marked as private.
    out.privateDataDir = true;
  }
  return out;
}

fs::path UserStateHome() {
  // Qt of Debian 12 has no standard location for state yet; this is the XDG rule.
  const char* env = std::getenv("XDG_STATE_HOME");
  // An empty or relative value is ignored: XDG_STATE_HOME=state gives ~/.local/state, not a folder
  // that depends on where the program was started.
  if (env && *env == '/') return env;
  return P(QDir::homePath()) / ".local" / "state";
}

std::optional<Located> LocateLogFile(const Settings& settings) {
  if (settings.logFile) {
    // Set but empty means no log at all, while an unset LogFile falls through to the default
    // below.
    if (settings.logFile->empty()) return std::nullopt;
    return Located{*settings.logFile, "LogFile in " + settings.file.string()};
  }
  return Located{UserStateHome() / APP_FOLDER / LOG_FILE_NAME, "the user's state folder ($XDG_STATE_HOME)"};
}

std::optional<Located> LocateHistory(const Settings& settings) {
  // Asked first, because here the "path" is really a connection URI with its secrets taken out. It
  // is fit for showing, not for opening as a file or for connecting.
  if (settings.PostgresHistory()) {
    return Located{ScrubPgUri(settings.historyUrl), "History in " + settings.file.string()};
  }
  if (settings.History() == Settings::HistoryKind::None) return std::nullopt;
  if (settings.historyFile) {
    return Located{*settings.historyFile, "History in " + settings.file.string()};
  }
  return Located{UserStateHome() / APP_FOLDER / HISTORY_FILE_NAME,
                 "the user's state folder ($XDG_STATE_HOME)"};
}

// A folder that already exists keeps the mode it has; 0700 applies only to one made here.
void EnsurePrivateDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // An error here is not checked: if a parent could not be made, the mkdir below fails too and its
  // errno gives the reason in the exception.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // mkdir sets the mode as it creates, so the folder is never open to others in between. EEXIST is
  // accepted because another process may have made it since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw fwm::Error("Cannot create the folder " + dir.string() + ": " + std::strerror(errno));
}

namespace {

std::string PlaceLines(const RunPaths& paths, const std::optional<Located>& log) {
  std::string out;
  out += "settings: " + paths.settings.path.string() + " (" + paths.settings.why + ")\n";
  out += "data: " + paths.dataDir.path.string() + " (" + paths.dataDir.why + ")\n";
  if (log)
    out += "log: " + log->path.string() + " (" + log->why + ")\n";
  else
    out += "log: none (LogFile=none in " + paths.settings.path.string() + ")\n";
  return out;
}

// Apart from PlaceLines so that the report on noted bad settings can put its "unusable" line in
// this one's place.
std::string HistoryLine(const RunPaths& paths, const std::optional<Located>& history) {
  if (history) return "history: " + history->path.string() + " (" + history->why + ")\n";
  return "history: none (History=none in " + paths.settings.path.string() + ")\n";
}

}  // namespace

std::string PathsReport(const RunPaths& paths, const std::optional<Located>& log,
                        const std::optional<Located>& history) {
  return PlaceLines(paths, log) + HistoryLine(paths, history);
}

// With a refused History, LocateHistory is not asked at all, so the report cannot show a place
// that no run would use. The refused keys follow the four place lines, in the order given.
std::string PathsReport(const RunPaths& paths, const Settings& settings, const std::vector<BadSetting>& bad) {
  const bool badHistory =
      std::any_of(bad.begin(), bad.end(), [](const BadSetting& b) { return b.key == "History"; });
  std::string out = PlaceLines(paths, LocateLogFile(settings));
  if (badHistory)
    out += "history: unusable (History in " + paths.settings.path.string() + " is a bad setting)\n";
  else
    out += HistoryLine(paths, LocateHistory(settings));
  for (const BadSetting& b : bad)
    out += "bad setting: " + b.key + "=" + b.value + " (" + b.why + "); a run stops at it (exit 2)\n";
  return out;
}

// An empty file name counts as a missing file. Only when the file exists is the short "No
// ServerURL in" line given, since then the key is what is lacking.
std::string NoServerUrlText(const Settings& settings) {
  std::error_code ec;
  if (settings.file.empty() || !fs::exists(settings.file, ec))
    return "No settings file, so no ServerURL: " + settings.file.string() +
           " does not exist (fwmanager paths shows where settings are looked for); make it with a line "
           "ServerURL=http://your.server/folder/ (a sample is in the README, \"Using a real server and a "
           "real "
           "module\")";
  return "No ServerURL in " + settings.file.string();
}

// Written out by hand, file names included, rather than built from the constants: a change to the
// order in LocatePaths, to the log or history defaults or to a file name must be repeated here.
std::string SearchOrderText() {
  return R"(Files (fwmanager paths prints the ones this run uses):
  settings  --settings FILE; else the first that exists of fwmanager.ini beside the executable,
            $XDG_CONFIG_HOME/fwmanager/fwmanager.ini (~/.config), /etc/xdg/fwmanager/fwmanager.ini
            (each folder of $XDG_CONFIG_DIRS); else the built-in defaults
  data      --data-dir DIR; else the executable's folder when it holds params.ini or tessel.ini or
            is writable and not an installed bin folder; else $XDG_DATA_HOME/fwmanager
            (~/.local/share, made on the first save)
  log       LogFile=PATH|none; else $XDG_STATE_HOME/fwmanager/fwmanager.log (~/.local/state),
            rotated at 1 MiB, three old files kept
  history   History=PATH|none|postgresql://...; else $XDG_STATE_HOME/fwmanager/history.sqlite
            (~/.local/state), one record per flashed board
  spool     $XDG_STATE_HOME/fwmanager/history-spool.sqlite: the records a PostgreSQL history
            could not take yet (fwmanager history --sync sends them)
)";
}

}  // namespace app
