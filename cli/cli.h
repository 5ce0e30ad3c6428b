#pragma once
// The command line: the tool's second face. Every subcommand is a thin caller of the core
// function the window's handler calls.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run.h"
#include "common/file_log.h"
#include "common/log.h"
#include "firmware/download.h"

namespace app {
class LineFace;
class LineRun;
}  // namespace app

namespace cli {

using app::EXIT_FAILED;
using app::EXIT_OK;
using app::EXIT_USAGE;
using app::UsageError;

// What the command line gets from its surroundings; tests shorten the waits.
struct CliContext {
  std::filesystem::path exeDir;       // empty: the folder of the running executable
  const fwm::Clock* clock = nullptr;  // null: the local time
  int pumpIntervalMs = 50;            // the window's pace
  bool progressBar = false;           // draw a progress bar on stderr (main: when it is a terminal)
  bool escapeControls = false;        // show control bytes in log lines escaped (main: stdout is a terminal)
  firmware::DownloadOptions download;
  fwm::LogSink* logFile = nullptr;  // also gets every log line (RunCli sets the log file)
  // Makes the line's window for `station --window` (app::LineFaceHook); main.cpp hands it in, as
  // the command line links no widgets. Empty: --window is refused.
  std::function<std::unique_ptr<app::LineFace>(app::LineRun&)> lineWindow;
};

// The options valid with every form, split off the rest.
struct CliArgs {
  std::optional<std::filesystem::path> settingsFile;
  std::optional<std::filesystem::path> dataDir;
  bool help = false;
  bool version = false;              // "--version" before any subcommand
  std::vector<std::string> command;  // the subcommand and its own arguments; empty: the window
};

// Throws UsageError for an option without its value or an unknown option before the subcommand.
CliArgs ParseArgs(const std::vector<std::string>& args);

std::string UsageText();
std::string VersionText();  // "fwmanager 1.10"

// Runs `fwmanager ARGS...` in-process (args without the program name): prints to out and
// err and returns the exit code. Flash subcommands need a QCoreApplication; they run a local
// event loop until the pump ends.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const CliContext& ctx = {});

}  // namespace cli
