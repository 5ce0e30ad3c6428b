#include "app/startup.h"

#include <QString>
#include <QtGlobal>
#include <mutex>
#include <ostream>

#include "app/run.h"

namespace app {

namespace {

// Texts Qt 6's SQL module and drivers start their messages with; newer Qt versions also
// give them logging categories of their own ("qt.sql.*").
constexpr std::string_view SQL_MESSAGE_HEADS[] = {
    "QSql",  // QSqlQuery::exec: ..., QSqlDatabase: ..., QSqlDatabasePrivate::removeDatabase: ...
    "QPSQL", "QSQLITE", "QSQLite", "Unable to free statement", "This version of PostgreSQL is not supported",
};

QtMessageHandler g_qtHandler = nullptr;

void FilterQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // A fatal message is Qt's last word before it aborts: never swallowed.
  if (type != QtFatalMsg &&
      IsSqlDriverMessage(context.category ? context.category : "", message.toStdString()))
    return;
  g_qtHandler(type, context, message);
}

}  // namespace

bool IsSqlDriverMessage(std::string_view category, std::string_view text) {
  if (category.starts_with("qt.sql")) return true;
  // libpq's texts end in a line break, which Qt's own messages never do: QPSQL passes some on
  // bare ("no connection to the server"), and each leaves a blank line after it.
  if (text.ends_with('\n')) return true;
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return true;
  text.remove_prefix(start);
  for (std::string_view head : SQL_MESSAGE_HEADS)
    if (text.starts_with(head)) return true;
  return false;
}

void QuietSqlDriverMessages() {
  static std::once_flag once;
  std::call_once(once, [] { g_qtHandler = qInstallMessageHandler(FilterQtMessage); });
}

StartUp LoadRun(const std::optional<std::filesystem::path>& settingsFile,
                const std::optional<std::filesystem::path>& dataDir, const std::filesystem::path& exeDir,
                std::ostream& err, bool loadSettings) {
  StartUp run;
  run.paths = LocatePaths(settingsFile, dataDir, exeDir);
  if (!loadSettings) return run;
  run.settings = LoadSettings(run.paths.settings.path, run.paths.settingsExplicit);
  if (const std::string w = KeysOutsideWarning(run.settings); !w.empty()) err << "fwmanager: " << w << '\n';
  for (const std::string& w : run.settings.warnings) err << "fwmanager: " << w << '\n';
  return run;
}

void OpenRun(StartUp& run, const std::string& what, bool savesData, bool openLog, std::ostream& err) {
  if (run.paths.privateDataDir && savesData) EnsurePrivateDir(run.paths.dataDir.path);
  if (openLog) run.logFile = OpenLogFile(run.settings, what, err);
}

}  // namespace app
