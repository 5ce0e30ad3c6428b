/*
 * Runs one command line from start to exit code. The options common to every form are split off
 * first, the next word picks a row of a static table, and that row fixes the accepted options, the
 * number of positional arguments, whether the settings are read and whether the data folder may be
 * written. Only when the arguments have passed these checks are the paths and settings loaded, the
 * run opened and the row's handler called with a Job. Failures travel as exceptions up to RunCli,
 * which turns them into one message on err and an exit code.
 */
#include "cli/cli.h"

#include <algorithm>
#include <memory>
#include <ostream>

#include "app/paths.h"
#include "app/settings.h"
#include "app/startup.h"
#include "cli/cli_args.h"
#include "cli/subcommands.h"
#include "common/error.h"
#include "common/regular_file.h"

namespace cli {

// The check runs on each call, and a handler gets the path only when it returns without throwing.
// Handlers should ask here instead of joining the path themselves, or they skip the check.
std::filesystem::path Job::ParamsFile() const {
  fwm::ExpectRegularFile(dataDir / app::PARAMS_FILE_NAME);
  return dataDir / app::PARAMS_FILE_NAME;
}

// The stored flags are the base, and an option on the command line replaces its flag for this run
// only; nothing is written back to the store. The options are optionals so that "not given"
// differs from 0: with a stored pcmSwap of 1, --pcm-swap=0 gives 0, while leaving the option out
// keeps 1.
actions::UserFlags Job::Flags(const SubArgs& a) const {
  actions::UserFlags f = actions::LoadFlags(Store());
  if (a.pcmSwap) f.pcmSwap = *a.pcmSwap;
  if (a.dsdSwap) f.dsdSwap = *a.dsdSwap;
  if (a.fireEvents) f.fireEvents = *a.fireEvents;
  return f;
}

namespace {

// What a subcommand's run reads before its handler: the settings, or only where the files are
// (a subcommand that reads the settings its own way: paths answers when they cannot be read,
// doctor counts a bad file among its findings).
enum class Reads { Settings, PathsOnly };

// Whether the subcommand may write params.ini or tessel.ini: the user's data folder is made
// first. Listing: the actions and params subcommands write unless they only list.
enum class Writes { Nothing, Data, UnlessListing };

// One row of the table. Rows are filled by position, so the order of these fields matters; a row
// that stops after its handler reads the settings and writes nothing.
struct Subcommand {
  const char* name;
  // In the rows the braces hold, in order: options with one value, plain flags, whether the
  // --pcm-swap group is accepted, and options that may be repeated. An option missing here is
  // refused as unknown.
  SubOptions accepts;
  // Both bounds are inclusive; size_t(-1) as the maximum means no upper limit, as for sign, which
  // takes one FILE or more.
  size_t minArgs, maxArgs;
  // Completes the message "missing ..." when there are fewer than minArgs arguments, so it may
  // stay empty where minArgs is 0.
  const char* argNames;
  Handler run;
  Reads reads = Reads::Settings;
  // A new subcommand that writes to the data folder must say so here, since RunCli passes this on
  // to OpenRun before the handler starts.
  Writes writes = Writes::Nothing;
};

// Built on the first call and kept for the life of the program, so the iterator RunCli holds into
// it stays valid while the handler runs. A new row also needs its lines in USAGE, which is
// separate text and does not follow the table.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> table = {
      {"versions", {}, 0, 0, "", CmdVersions},
      {"flash-cpu",
       {{"--version", "--pace"}, {"--all-boards", "--verify", "--json"}, false, {"--port"}},
       0,
       0,
       "",
       CmdFlashCpu,
       Reads::Settings,
       Writes::Data},
      {"flash-cpld",
       {{"--pace"}, {"--all-boards", "--verify", "--json"}, false, {"--port"}},
       0,
       0,
       "",
       CmdFlashCpld},
      {"flash-file",
       {{"--pace"}, {"--all-boards", "--verify", "--json"}, false, {"--port"}},
       1,
       1,
       "FILE",
       CmdFlashFile},
      {"station",
       {{"--version", "--pace", "--count"}, {"--verify", "--json", "--window"}, false, {"--slot"}},
       0,
       0,
       "",
       CmdStation,
       Reads::Settings,
       Writes::Data},
      {"encrypt", {{"--pass-phrase-file"}, {}, false, {}}, 1, 1, "FILE", CmdEncrypt},
      {"commands", {{}, {"--secure"}, false, {}}, 1, 1, "FILE", CmdCommands},
      {"sign", {{"--key"}, {}, false, {}}, 1, size_t(-1), "FILE", CmdSign},
      {"params", {}, 0, size_t(-1), "", CmdParams, Reads::Settings, Writes::UnlessListing},
      {"actions", {{}, {}, true, {}}, 0, size_t(-1), "", CmdActions, Reads::Settings, Writes::UnlessListing},
      {"config-block", {{"-o"}, {}, true, {}}, 0, 0, "", CmdConfigBlock},
      {"write-config", {{"--filter"}, {}, true, {}}, 0, 0, "", CmdWriteConfig},
      {"history",
       {{"--uid", "--last", "--since"}, {"--json", "--csv", "--summary", "--sync"}, false, {}},
       0,
       0,
       "",
       CmdHistory},
      {"paths", {}, 0, 0, "", CmdPaths, Reads::PathsOnly},
      {"doctor", {}, 0, 0, "", CmdDoctor, Reads::PathsOnly},
  };
  return table;
}

bool WritesData(const Subcommand& s, const SubArgs& a) {
  switch (s.writes) {
    case Writes::Nothing:
      return false;
    case Writes::Data:
      return true;
    case Writes::UnlessListing:
      // Judged by the first word alone: "params" and "actions list OnMute" do not write, "params
      // set VID=1234" does. A first word other than "list" counts as writing, whether or not the
      // handler knows it.
      return !a.positional.empty() && a.positional[0] != "list";
  }
  // The switch covers each enumerator; this return only gives the function a value on the path
  // after it.
  return false;
}

}  // namespace

std::string VersionText() {
  return std::string("fwmanager ") + FWM_VERSION;
}

// The usage text before the search order of the files: one literal, kept out of the function.
constexpr const char* USAGE = R"(Usage: fwmanager                     open the window
       fwmanager SUBCOMMAND [ARGS]  run one job without a window and exit
       fwmanager --help | --version

Subcommands:
  versions                          list the firmware versions on the server
  flash-cpu [--version NAME]        download, decrypt, patch and flash the CPU firmware
                                    (without NAME: the first version of the list)
  flash-cpld                        download, decrypt and flash the CPLD loader
  flash-file FILE                   flash a raw image file as it is
  On flash-cpu, flash-cpld and flash-file:
    --port PATH                     flash the board on this boot-monitor port; repeat it to
                                    flash several boards at once
    --all-boards                    flash every board in boot mode at once
    --pace ready|50ms               ready: each string as soon as the board is ready for it;
                                    50ms: one string per 50 ms tick (default: the Pace setting)
    --verify                        read the flash back and compare before "Done"
                                    (default: the Verify setting)
    --json                          JSON Lines on stdout: log, progress and one result
                                    event per board (human messages on stderr)
  station [--slot PATH]... [--version NAME] [--verify] [--pace ready|50ms] [--count N] [--json]
                                    the production line: prepare the CPU firmware once, then
                                    flash every board that appears (on a --slot path, else
                                    every board in boot mode), each once until it has gone;
                                    one line per board (slot, identifier, done|failed,
                                    seconds, reason), then "D done, F failed"; stop after N
                                    boards, else at SIGINT/SIGTERM (boards in progress finish;
                                    a second signal aborts them); --json: JSON Lines only
  station --window [--slot PATH]... [--version NAME] [--verify] [--pace ready|50ms] [--count N]
                                    the same line in a window: what is flashed, one tile per
                                    slot, the shift's counts, drain and abort, the history
  encrypt FILE [--pass-phrase-file F]
                                    encipher FILE into FILE.enc (pass phrase: the first
                                    line of F, else the PassPhrase setting)
  sign --key PRIVATE.pem FILE...    write FILE.sig, the Ed25519 signature of each FILE, for
                                    a server whose files are checked (setting FirmwareKey)
  commands FILE [--secure]          print the boot-monitor commands for the raw image FILE,
                                    one per line, without sending them
  params                            print the device parameters (Key=Value)
  params set KEY=VALUE...           set DeviceName, Manufacturer, VID, PID, FeedBack, FeedBack1
  params clear                      empty every parameter but FeedBack1
  actions list EVENT                print the event's I2C actions (tab separated)
  actions add EVENT ADDRESS REGISTER VALUE [DESCRIPTION]
                                    append an I2C action to the event
  actions delete EVENT INDEX...     delete the event's actions at these rows (from 0)
  config-block [-o FILE]            write the 1024-byte configuration block to FILE or stdout
  write-config [--filter TEXT]      send the configuration block to the audio device
                                    (default filter: vid_XXXX&pid_YYYY of the default ids)
  history [--uid HEX] [--last N] [--json | --csv]
                                    print the flash history, newest first: every record, the
                                    board's with this identifier, or the newest N; a table,
                                    one JSON object per line, or CSV with a header row
  history --summary [--since ISO-TIME] [--json]
                                    one line per station and version (tab separated):
                                    station, version, done, failed, last time
  history --sync                    send the records that wait in the spool to the PostgreSQL
                                    history (exit 1 when some still wait)
  paths                             print the settings file, data folder, log file and history
                                    this run uses, and why
  doctor                            check the boards, the audio device, the udev rules,
                                    ModemManager, the settings, the server and the data
                                    folder; say what to do about each problem

Events: OnReset OnModuleSelect OnModuleDeselect OnRateChange On384Set On352Set On192Set
        On176Set On96Set On88Set On48Set On44Set OnDSDEnable OnDSDDisable OnMute OnVolumeChange

Options (before or after the subcommand):
  --settings FILE     the settings file (default: see Files below)
  --data-dir DIR      the folder of params.ini and tessel.ini (default: see Files below)
  --help              print this text
  --version           print the program's version
On actions add|delete, config-block and write-config (default: the action store's USER_OPTIONS):
  --pcm-swap=0|1  --dsd-swap=0|1  --fire-events=0|1

Exit codes: 0 done, 1 the job failed, 2 bad usage or bad settings.

)";

// The search order comes last because the options text refers to it as "Files below"; USAGE ends
// with an empty line, which sets the two apart.
std::string UsageText() {
  return USAGE + app::SearchOrderText();
}

// The order of steps matters: help and version answer before settings are touched, and arguments
// are checked before a run is opened, so a mistyped option never creates a data folder.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const CliContext& ctx) {
  // Parsing, start-up and the handler all run inside this one try, so a handler may simply throw
  // to end the job.
  try {
    const CliArgs a = ParseArgs(args);
    // Tested first, so --help wins over --version and over a subcommand: "flash-cpu --help" prints
    // the usage and flashes nothing.
    if (a.help) {
      out << UsageText();
      return EXIT_OK;
    }
    // Set only by a --version before the subcommand; in "flash-cpu --version NAME" it belongs to
    // the subcommand and does not end up here.
    if (a.version) {
      out << VersionText() << '\n';
      return EXIT_OK;
    }
    // Reached with options alone, such as "--settings FILE" and nothing after it. The code below
    // relies on command having a first element.
    if (a.command.empty()) throw UsageError("no subcommand (run without arguments to open the window)");

    const std::string& sub = a.command.front();
    const auto& table = Subcommands();
    auto it = std::find_if(table.begin(), table.end(), [&](const Subcommand& s) { return sub == s.name; });
    if (it == table.end()) throw UsageError("unknown subcommand " + sub);
    const SubArgs subArgs = ParseSub(sub, {a.command.begin() + 1, a.command.end()}, it->accepts);
    ExpectPositional(sub, subArgs, it->minArgs, it->maxArgs, it->argNames);

    const std::filesystem::path exeDir = ctx.exeDir.empty() ? app::ExecutableDir() : ctx.exeDir;
    // False for paths and doctor: LoadRun is told not to insist on the settings, and OpenRun is
    // skipped altogether.
    const bool settings = it->reads == Reads::Settings;
    // The settings' warnings are about the pass phrase, which reading the history never uses.
    std::ostream unsaid(nullptr);
    app::StartUp run =
        app::LoadRun(a.settingsFile, a.dataDir, exeDir, sub == "history" ? unsaid : err, settings);
    // A file whose keys are not read is another matter: the history it names is not the one read.
    if (const std::string w = app::KeysOutsideWarning(run.settings); sub == "history" && !w.empty())
      err << "fwmanager: " << w << '\n';
    // OpenRun still needs the settings inside run, so it has to come before they are moved into
    // the job. The fourth argument is false when the caller brought its own log sink.
    if (settings) app::OpenRun(run, sub, WritesData(*it, subArgs), !ctx.logFile, err);
    // The caller's context is const, so the log sink is set in a copy; the remaining fields reach
    // the handler as given.
    CliContext logged = ctx;
    // A log file held by run takes the place of the caller's sink. The pointer is borrowed: run
    // must outlive the job, which holds because it is declared earlier in the same block.
    if (run.logFile) logged.logFile = run.logFile.get();
    // The settings are moved out of run here, so code that reads run.settings belongs above this
    // line.
    Job job{logged, run.paths, std::move(run.settings), run.paths.dataDir.path, out, err};
    // The handler's return value is the exit code as it stands; only exceptions are translated
    // below.
    return it->run(job, sub, subArgs);
  } catch (const UsageError& e) {
    // Wrong usage is the one case that points to --help; bad settings share its exit code but not
    // the hint, as the usage text would not mend a file.
    err << "fwmanager: " << fwm::MessageLine(e.what()) << " (try fwmanager --help)\n";
    return EXIT_USAGE;
  } catch (const app::SettingsError& e) {
    err << "fwmanager: " << fwm::MessageLine(e.what()) << '\n';
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    // Catch clauses are tried from top to bottom, so this general one stays last; above the others
    // it would turn their exit code 2 into 1.
    err << "fwmanager: " << fwm::MessageLine(e.what()) << '\n';
    return EXIT_FAILED;
  }
}

}  // namespace cli
