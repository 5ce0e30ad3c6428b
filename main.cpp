// fwmanager: the window without arguments, one headless job with a subcommand.
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <algorithm>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/startup.h"
#include "cli/cli.h"
#include "cli/fd_output.h"
#include "window/line_window.h"
#include "window/main_window.h"

namespace {

// Without a display Qt aborts with a page of plugin advice; one line says it better.
bool NoDisplay() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::cerr << "fwmanager: no display to open the window on (run a subcommand without one, see --help)\n";
    return true;
  }
  return false;
}

// `station --window`: the station's own run with the line's window (the arguments after "--"
// are positional and not looked at). With --json it is bad usage, which the command line says.
bool LineWindowAsked(const cli::CliArgs& args) {
  if (args.command.empty() || args.command.front() != "station") return false;
  const auto end = std::find(args.command.begin(), args.command.end(), "--");
  const auto has = [&](const char* option) { return std::find(args.command.begin(), end, option) != end; };
  return has("--window") && !has("--json");
}

int RunWindow(int argc, char** argv, const cli::CliArgs& args) {
  app::StartUp run;
  try {
    run = app::LoadRun(args.settingsFile, args.dataDir, app::ExecutableDir(), std::cerr);
  } catch (const app::SettingsError& e) {
    std::cerr << "fwmanager: " << e.what() << '\n';
    return app::EXIT_USAGE;
  }
  if (NoDisplay()) return app::EXIT_FAILED;
  QApplication app(argc, argv);
  // Lets the desktop match the window to the installed desktop entry and its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("fwmanager"));
  std::unique_ptr<window::MainWindow> mainWindow;
  try {
    // Any click may save params.ini or tessel.ini: the user's data folder must be there.
    app::OpenRun(run, "window", true, true, std::cerr);
    window::MainWindowOptions options;
    options.logFile = run.logFile.get();
    mainWindow =
        std::make_unique<window::MainWindow>(run.settings, run.paths.dataDir.path, std::move(options));
  } catch (const std::exception& e) {
    // The data folder or the device access (a simulated module that cannot start).
    std::cerr << "fwmanager: " << e.what() << '\n';
    return app::EXIT_FAILED;
  }
  mainWindow->show();
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  app::QuietSqlDriverMessages();
  // A reader that went away (`| head`) is an output failure the tool reports and exits on,
  // with its boards finished and recorded, not a signal that kills it mid-flash.
  std::signal(SIGPIPE, SIG_IGN);
  const bool stdoutClosed = cli::GuardStandardDescriptors();
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool lineWindow = false;
  try {
    const cli::CliArgs parsed = cli::ParseArgs(args);
    if (parsed.command.empty() && !parsed.help && !parsed.version) return RunWindow(argc, argv, parsed);
    lineWindow = !parsed.help && LineWindowAsked(parsed);
  } catch (const app::UsageError&) {
    // RunCli reports it in the same words as every other usage error.
  } catch (const std::exception& e) {
    std::cerr << "fwmanager: " << e.what() << '\n';
    return app::EXIT_FAILED;
  }
  // Headless: no display is needed, and none is touched; the line's window is the one exception.
  std::unique_ptr<QCoreApplication> application;
  cli::CliContext ctx;
  if (lineWindow) {
    if (NoDisplay()) return app::EXIT_FAILED;
    application = std::make_unique<QApplication>(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("fwmanager-line"));
    ctx.lineWindow = window::MakeLineWindow;
  } else {
    application = std::make_unique<QCoreApplication>(argc, argv);
  }
  ctx.progressBar = isatty(STDERR_FILENO) != 0;
  // Raw bytes from the monitor must not drive the terminal; a file or a pipe gets them as they are.
  ctx.escapeControls = isatty(STDOUT_FILENO) != 0;
  cli::FdOutput outBuffer(STDOUT_FILENO, stdoutClosed);
  cli::SayWhenBehind(outBuffer, std::cerr);
  std::ostream out(&outBuffer);
  const int code = cli::RunCli(args, out, std::cerr, ctx);
  return cli::FinishOutput(outBuffer, std::cerr, code);
}
