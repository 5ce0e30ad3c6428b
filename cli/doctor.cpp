/*
 * Checks what a flash run depends on and prints one finding per line, with a fix under a problem.
 * RunDoctor loads the settings, registers their secrets with the Report, then runs the checks in a
 * fixed order: device, server, pass phrase, data folder, log and history. The checks share nothing
 * but the Report, which masks the secrets and counts the problems, and a failed check does not
 * stop the ones after it. The count alone decides the exit status; "--" lines are for information
 * and do not raise it.
 */
#include "cli/doctor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/device_factory.h"
#include "app/history/history.h"
#include "app/history/history_check.h"
#include "app/history/history_file.h"
#include "app/history/history_open.h"
#include "app/history/history_spool.h"
#include "app/history/history_sql.h"
#include "app/pg_uri.h"
#include "app/settings.h"
#include "bootmon/access_errors.h"
#include "bootmon/usb_board_finder.h"
#include "common/error.h"
#include "common/numtext.h"
#include "common/process.h"
#include "firmware/firmware_map.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// RULES_FIX spells this name out again, so a rename has to change both.
constexpr const char* RULES_FILE = "60-fwmanager.rules";
constexpr const char* RULES_FIX =
    "install the package, or copy packaging/60-fwmanager.rules to /etc/udev/rules.d/, then run "
    "sudo udevadm control --reload-rules && sudo udevadm trigger and plug the module in again";

// One line per finding; a problem gets a second line with the fix. Secrets never reach out.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  // Only lines reported after this call are masked, so a secret has to be registered before a
  // check that may print it. An empty secret must stay out: find would match it at every position,
  // and the loop in Clean would insert stars without end.
  void Hide(const std::string& secret) {
    if (!secret.empty()) secrets_.push_back(secret);
  }
  void Ok(const std::string& line) { out_ << "ok: " << Clean(line) << '\n'; }
  void Info(const std::string& line) { out_ << "--: " << Clean(line) << '\n'; }
  // Each call counts as one problem, however many lines it prints; with an empty fix there is no
  // second line.
  void Problem(const std::string& line, const std::string& fix) {
    ++problems_;
    out_ << "PROBLEM: " << Clean(line) << '\n';
    if (!fix.empty()) out_ << "  fix: " << Clean(fix) << '\n';
  }
  int Problems() const { return problems_; }

 private:
  // The search goes on behind the three stars just written, so a secret that itself consists of
  // stars is not found again in its own replacement. With the secret "pw", "u:pw@host" becomes
  // "u:***@host".
  std::string Clean(std::string line) const {
    for (const std::string& s : secrets_)
      for (size_t at = line.find(s); at != std::string::npos; at = line.find(s, at + 3))
        line.replace(at, s.size(), "***");
    return line;
  }
  std::ostream& out_;
  std::vector<std::string> secrets_;
  int problems_ = 0;
};

// Whether this user may open the node for reading and writing, as the jobs do.
void CheckNode(Report& r, const std::string& what, const std::string& node) {
  // Existence is tested first, because a missing node needs udev or a container mapping while an
  // existing one needs rights. access() only asks and opens nothing, so the check does not disturb
  // a board or a job that holds the port.
  if (::access(node.c_str(), F_OK) != 0) {
    r.Problem(what + ": " + bootmon::MissingNodeText(node),
              "start udev (systemd-udevd), or pass the host's /dev (or this device) into the container");
  } else if (::access(node.c_str(), R_OK | W_OK) != 0) {
    r.Problem(what + ": " + node + ": this user may not open it (permission denied)", RULES_FIX);
  } else {
    r.Ok(what + ": " + node + ", this user may open it");
  }
}

void CheckBootMonitors(Report& r, const bootmon::DeviceSettings& d) {
  const std::string ids = fwm::HexId(d.bootMonitorVid) + ":" + fwm::HexId(d.bootMonitorPid);
  if (!d.bootMonitorPort.empty()) {
    const std::string& p = d.bootMonitorPort;
    // A bare name is taken as a device under /dev: "ttyACM0" becomes "/dev/ttyACM0", while
    // "/dev/ttyACM0" and "./port" stay as they are.
    CheckNode(r, "BootMonitorPort", p.starts_with('/') || p.starts_with('.') ? p : "/dev/" + p);
  }
  // The boards the flash jobs would find, as they find them.
  const std::vector<bootmon::UsbDeviceSeen> boards = bootmon::UsbBoardFinder(d).BootMonitors();
  for (const bootmon::UsbDeviceSeen& u : boards) {
    const std::string what = "boot monitor " + ids + " at USB " + u.name;
    // A board can be on the bus without a serial port. There is then no node to test, and the
    // finding is about the driver, not about rights.
    if (u.tty)
      CheckNode(r, what, "/dev/" + *u.tty);
    else
      r.Problem(what + ": no serial (tty) interface",
                "the serial driver (cdc_acm) has not taken it: plug the module in again and see dmesg");
  }
  // No board is a normal state for a station between jobs, so it is not counted as a problem.
  if (boards.empty()) r.Info("boot monitor " + ids + ": none on the bus (no board in boot mode)");
}

void CheckAudioDevices(Report& r, const app::Settings& s) {
  const std::string ids = fwm::HexId(s.defaultVid) + ":" + fwm::HexId(s.defaultPid);
  const std::vector<bootmon::UsbDeviceSeen> devices = bootmon::ListUsbDevices(s.defaultVid, s.defaultPid);
  for (const bootmon::UsbDeviceSeen& u : devices) {
    // The node tested here is the one of the USB device itself, not a tty as for the boot monitor.
    CheckNode(r, "audio device " + ids + " at USB " + u.name, u.node);
  }
  if (devices.empty()) r.Info("audio device " + ids + ": none on the bus");
}

// Where udev reads rules; FWM_UDEV_RULES_DIRS (colon separated) replaces the list for tests.
std::vector<std::string> RulesDirs() {
  const char* env = std::getenv("FWM_UDEV_RULES_DIRS");
  // Only an unset variable gives the standard folders; one that is set but empty gives an empty
  // list, and then no rules file is found.
  if (!env) return {"/usr/lib/udev/rules.d", "/etc/udev/rules.d", "/usr/local/lib/udev/rules.d"};
  std::vector<std::string> dirs;
  std::string text = env;
  // colon is set in the body before the step uses it, and a missing last colon counts as one at
  // the end of the text. "/a::/b" gives "/a" (0 to 2), skips the empty part at 3, gives "/b" (4 to
  // 6), and start = 7 ends the loop.
  for (size_t start = 0, colon; start <= text.size(); start = colon + 1) {
    colon = text.find(':', start);
    if (colon == std::string::npos) colon = text.size();
    if (colon > start) dirs.push_back(text.substr(start, colon - start));
  }
  return dirs;
}

// The first folder that has the file settles it. The result tells CheckModemManager whether the
// rules are in place; only the file's presence is tested, not its content.
bool CheckRules(Report& r) {
  std::string looked;
  for (const std::string& dir : RulesDirs()) {
    const fs::path file = fs::path(dir) / RULES_FILE;
    // With the error code, a folder that is missing or cannot be read counts as one without the
    // file instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      r.Ok("udev rules: " + file.string());
      return true;
    }
    looked += (looked.empty() ? "" : ", ") + dir;
  }
  r.Problem("udev rules: " + std::string(RULES_FILE) + " is in none of " + looked, RULES_FIX);
  return false;
}

std::optional<long> ModemManagerPid() {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Processes are the entries of /proc whose names are all digits; the others, such as "self" or
    // "meminfo", are skipped, which also keeps stol from throwing on a name that is no number.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (fwm::ProgramName(pid) == "ModemManager") return pid;
  }
  return std::nullopt;
}

// A running ModemManager is a problem only when the rules file was not found, so CheckRules has to
// run before this.
void CheckModemManager(Report& r, bool rulesInstalled) {
  const std::optional<long> pid = ModemManagerPid();
  if (!pid) {
    r.Ok("ModemManager: not running");
  } else if (rulesInstalled) {
    r.Ok("ModemManager: running (process " + std::to_string(*pid) +
         "); the udev rules keep it away from the boot monitor");
  } else {
    r.Problem("ModemManager: running (process " + std::to_string(*pid) +
                  ") without the udev rules: it probes the boot monitor and holds its port",
              std::string(RULES_FIX) + "; or sudo systemctl stop ModemManager for this session");
  }
}

void CheckServer(Report& r, const app::Settings& s, const CliContext& ctx) {
  // Without a URL there is nothing to fetch, and the one finding about the missing key is enough.
  if (s.serverUrl.empty()) {
    r.Problem("server: " + app::NoServerUrlText(s), "set ServerURL in the settings file");
    return;
  }
  std::vector<std::string> versions;
  const firmware::FetchResult got =
      firmware::FetchVersionList(s.serverUrl, versions, s.Download(ctx.download));
  // This must come before the general failure test: files that came but failed their signature
  // show that the server is up, so the server gets an "ok" and the signature the problem.
  // Otherwise the user would be sent to look at the network.
  if (got.SignatureFailed()) {
    r.Ok("server: " + s.serverUrl + " answers");
    r.Problem("signatures: " + got.Line(firmware::MAP_WHAT),
              "sign the server's files with the key that matches FirmwareKey (fwmanager sign)");
  } else if (!got) {
    r.Problem("server: " + got.Line(firmware::MAP_WHAT), "check ServerURL and that the server is up");
  } else if (versions.empty()) {
    // A map that parses but lists nothing is a problem of its own, since there is no version to
    // choose from it.
    r.Ok("server: " + s.serverUrl + " answers");
    r.Problem("firmware map: " + std::string(firmware::MAP_FILE) + " lists no version",
              "give its list section one entry per version");
  } else {
    r.Ok("server: " + s.serverUrl + " answers");
    r.Ok("firmware map: " + std::string(firmware::MAP_FILE) + " parses, " + std::to_string(versions.size()) +
         " versions");
    if (s.firmwareKey)
      r.Ok("signatures: the firmware map's signature checks with FirmwareKey");
    else
      r.Info("signatures: not checked (no FirmwareKey)");
  }
}

void CheckDataDir(Report& r, const app::Located& data) {
  std::error_code ec;
  // dir may move up to a parent for the test, while the messages go on naming data.path, the
  // folder that will be used. If /home/u/.local exists but /home/u/.local/share/x does not, the
  // rights of .local decide, unless share exists too.
  fs::path dir = data.path;
  if (!fs::is_directory(dir, ec)) {
    // The user's data folder is made on the first save: its nearest existing parent counts.
    while (dir.has_parent_path() && dir != dir.parent_path() && !fs::is_directory(dir, ec))
      dir = dir.parent_path();
  }
  // Making a file in a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) == 0)
    r.Ok("data: " + data.path.string() + " (" + data.why + "), writable");
  else
    r.Problem("data: " + data.path.string() + " (" + data.why + ") is not writable for this user",
              "give --data-dir a folder of your own, or fix the folder's rights");
}

// The simulated module stands in for the bus: its boards are listed, and the checks of the
// real module's nodes, rules and ModemManager do not apply.
void CheckSimulatedBoards(Report& r, const app::Settings& s) {
  // A simulation that cannot start throws; caught here, it becomes a finding and the remaining
  // checks still run.
  try {
    const std::unique_ptr<bootmon::BoardFinder> finder = app::MakeBoardFinder(s);
    const std::vector<std::string> ports = finder->DetectAllDevices();
    r.Ok("device: DeviceBackend=sim, the simulated module with " + std::to_string(ports.size()) +
         (ports.size() == 1 ? " board" : " boards") + " in boot mode");
    for (size_t i = 0; i < ports.size(); ++i)
      r.Ok("simulated board " + std::to_string(i + 1) + ": " + ports[i]);
    r.Info("udev rules, ModemManager, USB boards: not checked (the simulated module needs none)");
  } catch (const std::exception& e) {
    r.Problem("device: the simulated module cannot start: " + fwm::MessageLine(e.what()),
              "fix SimDumpDir, or the Sim... settings it names");
  }
}

// Whether a file could be written: the file itself, or the nearest folder that exists (where it
// would be made).
bool MayWrite(const fs::path& file) {
  std::error_code ec;
  // An existing file is judged by its own rights alone, since writing to it makes no new entry in
  // the folder.
  if (fs::exists(file, ec)) return ::access(file.c_str(), W_OK) == 0;
  fs::path dir = file.parent_path();
  while (!dir.empty() && !fs::is_directory(dir, ec) && dir != dir.parent_path()) dir = dir.parent_path();
  // A bare name such as "run.log" has an empty parent path, and so has a relative path whose
  // folders are all missing; both mean the current folder.
  if (dir.empty()) dir = ".";
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

void CheckLogFile(Report& r, const app::Settings& s) {
  const std::optional<app::Located> log = app::LocateLogFile(s);
  // No location means that logging is switched off, which is a choice and not a problem.
  if (!log) {
    r.Info("log: none (LogFile=none)");
  } else if (MayWrite(log->path)) {
    r.Ok("log: " + log->path.string() + " (" + log->why + "), writable");
  } else {
    r.Problem("log: " + log->path.string() + " (" + log->why + ") cannot be written by this user",
              "set LogFile to a file of your own, or LogFile=none");
  }
}

void CheckPassPhrase(Report& r, const app::Settings& s) {
  if (!s.passPhraseProblem.empty()) {
    // When the phrase could not be read, a line on whether one is set would only mislead, so the
    // check ends here.
    r.Problem("pass phrase: " + s.passPhraseProblem,
              "make the PassPhraseFile readable for this user (chmod 600)");
    return;
  }
  // A warning counts as a problem but does not end the check: the line on whether a phrase is set
  // still follows. The phrase itself is not put into a line.
  for (const std::string& w : s.warnings) r.Problem("pass phrase: " + w, "chmod 600 the pass phrase file");
  if (s.passPhrase)
    r.Ok("pass phrase: set");
  else
    r.Info("pass phrase: none (flash-cpu and flash-cpld cannot decipher the firmware)");
}

// The first test that hits gives the only finding, so the order matters: whether the path is
// acceptable, then readable, then writable, and only then what the file holds.
void CheckSqliteHistory(Report& r, const app::Located& where) {
  const app::SqliteHistoryProbe probe = app::ProbeSqliteHistory(where.path);
  const std::string what = "history: " + where.path.string() + " (" + where.why + ")";
  if (!probe.refused.empty()) {
    r.Problem(what + " " + probe.refused, "remove it, or set History to a file of your own");
  } else if (!probe.problem.empty()) {
    r.Problem(what + " cannot be read: " + probe.problem,
              "move the file away; the next flash makes a new one");
  } else if (!probe.writable) {
    r.Problem(what + " cannot be written by this user", "set History to a file of your own, or History=none");
  } else if (probe.schemaVersion > app::HISTORY_SCHEMA_VERSION) {
    // Only a newer schema is a problem. An equal or older version passes and is named in the "ok"
    // line.
    r.Problem(what + " has schema version " + std::to_string(probe.schemaVersion) + "; this program knows " +
                  std::to_string(app::HISTORY_SCHEMA_VERSION),
              "use the newer fwmanager that wrote it, or another History file");
  } else if (!probe.exists) {
    r.Ok(what + ", writable; made at the first flash");
  } else {
    r.Ok(what + ", writable, schema version " + std::to_string(probe.schemaVersion));
  }
}

// Two separate findings: the server first, then the local spool, which is looked at even when the
// server fails, because that is when records pile up there.
void CheckPgHistory(Report& r, const app::Settings& s) {
  // Messages carry the scrubbed URI, while the probe needs the full one to log in.
  const std::string shown = app::ScrubPgUri(s.historyUrl);
  const app::PgHistoryProbe probe = app::ProbePgHistory(s.historyUrl);
  // A refusal comes with its own remedy, which is more exact than the general advice the other
  // failures get, so it is tested first.
  if (!probe.problem.empty() && probe.failure.kind == app::PgFailure::Kind::Refusal) {
    r.Problem("history: " + shown + ": " + probe.failure.what + ": " + probe.problem,
              probe.failure.remedy + "; records wait in the spool meanwhile");
  } else if (!probe.problem.empty()) {
    r.Problem("history: " + shown +
                  (probe.failure.kind == app::PgFailure::Kind::Silent ? " does not answer: "
                                                                      : " cannot be used: ") +
                  probe.problem,
              "check the server, the URI in History and the network; records wait in the spool meanwhile");
  } else if (!probe.table) {
    // A missing table is normal before the first record, and rights on it cannot be judged yet, so
    // this stands before the test of the rights.
    r.Info("history: " + shown +
           " answers; table flashes is not there yet (the first record makes it, "
           "if this role may create tables)");
  } else if (!probe.mayInsert || !probe.maySelect) {
    // Names just the rights that are missing: with SELECT granted and INSERT not, the line says
    // "INSERT".
    const std::string missing = !probe.mayInsert && !probe.maySelect ? "INSERT and SELECT"
                                : !probe.mayInsert                   ? "INSERT"
                                                                     : "SELECT";
    r.Problem("history: " + shown + " answers, but this role may not " + missing + " on table flashes",
              "GRANT INSERT, SELECT ON flashes TO this role");
  } else if (probe.schemaVersion > app::HISTORY_SCHEMA_VERSION) {
    r.Problem("history: " + shown + " has schema version " + std::to_string(probe.schemaVersion) +
                  "; this program knows " + std::to_string(app::HISTORY_SCHEMA_VERSION),
              "update fwmanager on this station");
  } else {
    r.Ok("history: " + shown + " answers; this role may INSERT and SELECT on table flashes");
  }
  // A path that is refused is not opened, so the count below is left out.
  if (const std::optional<std::string> refused = app::HistoryPathProblem(app::HistorySpoolPath())) {
    r.Problem("history spool: " + app::HistorySpoolPath().string() + " " + *refused,
              "remove it; the next record makes a new spool");
    return;
  }
  try {
    // ours are the records for the history now set, others those for a different one. Only ours
    // make a problem: ours = 0 with others = 3 prints an "ok" line and then an information line
    // about the three.
    const app::SpoolTally tally = app::CountSpool(s);
    const std::string spool = "history spool: " + app::HistorySpoolPath().string();
    if (tally.ours == 0 && tally.others == 0)
      r.Ok(spool + ", empty");
    else if (tally.ours == 0)
      r.Ok(spool + ", nothing waits for this history");
    else
      r.Problem(spool + ": " + app::WaitText(tally.ours) + " for the server",
                "fwmanager history --sync once the server answers");
    if (tally.others > 0) r.Info(spool + ": " + app::OthersText(tally));
  } catch (const app::HistoryError& e) {
    r.Problem("history spool: " + app::HistorySpoolPath().string() + ": " + fwm::MessageLine(e.what()),
              "move the spool file away only after its records reached the server");
  }
}

void CheckHistory(Report& r, const app::Settings& s) {
  // A PostgreSQL history has no file to locate, so it leaves before LocateHistory is asked.
  if (s.PostgresHistory()) {
    CheckPgHistory(r, s);
    return;
  }
  const std::optional<app::Located> where = app::LocateHistory(s);
  if (!where)
    r.Info("history: none (History=none)");
  else
    CheckSqliteHistory(r, *where);
}

}  // namespace

int RunDoctor(const app::RunPaths& paths, const CliContext& ctx, std::ostream& out) {
  Report r(out);
  // A bad value is one finding; every other key is checked as the file says.
  std::vector<app::BadSetting> bad;
  app::Settings settings;
  // If loading throws, the assignment below does not happen, and the later checks run on the
  // defaults with this path filled in.
  settings.file = paths.settings.path;
  bool readable = true;
  std::error_code ec;
  try {
    settings = app::LoadSettingsNotingBad(paths.settings.path, paths.settingsExplicit, bad);
    // Misplaced keys take the place of the "ok" line, so a settings file does not show as fine and
    // as faulty at once.
    if (!settings.keysOutside.empty())
      r.Problem("settings: " + app::KeysOutsideText(settings), app::KeysOutsideFix(settings));
    else if (fs::exists(paths.settings.path, ec))
      r.Ok("settings: " + paths.settings.path.string() + " (" + paths.settings.why + ")");
    else
      r.Info("settings: no settings file; " + paths.settings.path.string() + " (" + paths.settings.why + ")");
  } catch (const app::SettingsError& e) {
    // Only the server check depends on this flag; the others still say something useful with the
    // default settings.
    readable = false;
    r.Problem("settings: " + fwm::MessageLine(e.what()), "fix the settings file (fwmanager paths names it)");
  }
  for (const app::BadSetting& b : bad)
    r.Problem("settings: " + fwm::MessageLine(b.problem),
              "correct " + b.key + " in " + paths.settings.path.string() + ", or remove it for its default");
  // The secrets have to be registered before the checks below, since these print the server's URL
  // and error texts that may quote it. Empty ones are dropped by Hide.
  if (settings.passPhrase) r.Hide(*settings.passPhrase);
  r.Hide(app::UrlPassword(settings.serverUrl));
  for (const std::string& secret : app::PgUriSecrets(settings.historyUrl)) r.Hide(secret);
  if (settings.device.backend == bootmon::Backend::Sim) {
    CheckSimulatedBoards(r, settings);
  } else {
    CheckBootMonitors(r, settings.device);
    CheckAudioDevices(r, settings);
    // CheckRules runs first as the argument, so its line comes before the one about ModemManager.
    CheckModemManager(r, CheckRules(r));
  }
  // Without the file's text there is no server to look for: that is the settings' finding.
  if (readable)
    CheckServer(r, settings, ctx);
  else
    r.Info("server: not checked (the settings file cannot be read)");
  CheckPassPhrase(r, settings);
  CheckDataDir(r, paths.dataDir);
  CheckLogFile(r, settings);
  CheckHistory(r, settings);
  // The closing lines go straight to out, so they are not findings and do not change the count.
  if (r.Problems() == 0) {
    out << "No problems found.\n";
    return EXIT_OK;
  }
  out << r.Problems() << (r.Problems() == 1 ? " problem" : " problems") << " found.\n";
  return EXIT_FAILED;
}

}  // namespace cli
