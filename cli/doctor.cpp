#include "cli/doctor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/pg_uri.h"
#include "app/settings.h"
#include "bootmon/access_errors.h"
#include "bootmon/usb_board_finder.h"
#include "firmware/firmware_map.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* RULES_FILE = "60-fwmanager.rules";
constexpr const char* RULES_FIX =
    "install the package, or copy packaging/60-fwmanager.rules to /etc/udev/rules.d/, then run "
    "sudo udevadm control --reload-rules && sudo udevadm trigger and plug the module in again";

// One line per finding; a problem gets a second line with the fix. Secrets never reach out.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  void Hide(const std::string& secret) {
    if (!secret.empty()) secrets_.push_back(secret);
  }
  void Ok(const std::string& line) { out_ << "ok: " << Clean(line) << '\n'; }
  void Info(const std::string& line) { out_ << "--: " << Clean(line) << '\n'; }
  void Problem(const std::string& line, const std::string& fix) {
    ++problems_;
    out_ << "PROBLEM: " << Clean(line) << '\n';
    if (!fix.empty()) out_ << "  fix: " << Clean(fix) << '\n';
  }
  int Problems() const { return problems_; }

 private:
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

std::string Hex4(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", unsigned(v));
  return text;
}

// Whether this user may open the node for reading and writing, as the jobs do.
void CheckNode(Report& r, const std::string& what, const std::string& node) {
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
  const std::string ids = Hex4(d.bootMonitorVid) + ":" + Hex4(d.bootMonitorPid);
  if (!d.bootMonitorPort.empty()) {
    const std::string& p = d.bootMonitorPort;
    CheckNode(r, "BootMonitorPort", p.starts_with('/') || p.starts_with('.') ? p : "/dev/" + p);
  }
  // The boards the flash jobs would find, as they find them.
  const std::vector<bootmon::UsbDeviceSeen> boards = bootmon::UsbBoardFinder(d).BootMonitors();
  for (const bootmon::UsbDeviceSeen& u : boards) {
    const std::string what = "boot monitor " + ids + " at USB " + u.name;
    if (u.tty)
      CheckNode(r, what, "/dev/" + *u.tty);
    else
      r.Problem(what + ": no serial (tty) interface",
                "the serial driver (cdc_acm) has not taken it: plug the module in again and see dmesg");
  }
  if (boards.empty()) r.Info("boot monitor " + ids + ": none on the bus (no board in boot mode)");
}

void CheckAudioDevices(Report& r, const app::Settings& s) {
  const std::string ids = Hex4(s.defaultVid) + ":" + Hex4(s.defaultPid);
  const std::vector<bootmon::UsbDeviceSeen> devices = bootmon::ListUsbDevices(s.defaultVid, s.defaultPid);
  for (const bootmon::UsbDeviceSeen& u : devices) {
    CheckNode(r, "audio device " + ids + " at USB " + u.name, u.node);
  }
  if (devices.empty()) r.Info("audio device " + ids + ": none on the bus");
}

// Where udev reads rules; FWM_UDEV_RULES_DIRS (colon separated) replaces the list for tests.
std::vector<std::string> RulesDirs() {
  const char* env = std::getenv("FWM_UDEV_RULES_DIRS");
  if (!env) return {"/usr/lib/udev/rules.d", "/etc/udev/rules.d", "/usr/local/lib/udev/rules.d"};
  std::vector<std::string> dirs;
  std::string text = env;
  for (size_t start = 0, colon; start <= text.size(); start = colon + 1) {
    colon = text.find(':', start);
    if (colon == std::string::npos) colon = text.size();
    if (colon > start) dirs.push_back(text.substr(start, colon - start));
  }
  return dirs;
}

bool CheckRules(Report& r) {
  std::string looked;
  for (const std::string& dir : RulesDirs()) {
    const fs::path file = fs::path(dir) / RULES_FILE;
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
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == "ModemManager") return std::stol(name);
  }
  return std::nullopt;
}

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
  if (s.serverUrl.empty()) {
    r.Problem("server: " + app::NoServerUrlText(s), "set ServerURL in the settings file");
    return;
  }
  std::vector<std::string> versions;
  const firmware::FetchResult got =
      firmware::FetchVersionList(s.serverUrl, versions, s.Download(ctx.download));
  if (got.SignatureFailed()) {
    r.Ok("server: " + s.serverUrl + " answers");
    r.Problem("signatures: " + got.Line(firmware::MAP_WHAT),
              "sign the server's files with the key that matches FirmwareKey (fwmanager sign)");
  } else if (!got) {
    r.Problem("server: " + got.Line(firmware::MAP_WHAT), "check ServerURL and that the server is up");
  } else if (versions.empty()) {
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
  fs::path dir = data.path;
  if (!fs::is_directory(dir, ec)) {
    // The user's data folder is made on the first save: its nearest existing parent counts.
    while (dir.has_parent_path() && dir != dir.parent_path() && !fs::is_directory(dir, ec))
      dir = dir.parent_path();
  }
  if (::access(dir.c_str(), W_OK | X_OK) == 0)
    r.Ok("data: " + data.path.string() + " (" + data.why + "), writable");
  else
    r.Problem("data: " + data.path.string() + " (" + data.why + ") is not writable for this user",
              "give --data-dir a folder of your own, or fix the folder's rights");
}

}  // namespace

int RunDoctor(const app::RunPaths& paths, const CliContext& ctx, std::ostream& out) {
  Report r(out);
  app::Settings settings;
  std::error_code ec;
  try {
    settings = app::LoadSettings(paths.settings.path, paths.settingsExplicit);
    if (fs::exists(paths.settings.path, ec))
      r.Ok("settings: " + paths.settings.path.string() + " (" + paths.settings.why + ")");
    else
      r.Info("settings: no settings file; " + paths.settings.path.string() + " (" + paths.settings.why + ")");
  } catch (const app::SettingsError& e) {
    r.Problem("settings: " + std::string(e.what()), "fix the settings file (fwmanager paths names it)");
  }
  if (settings.passPhrase) r.Hide(*settings.passPhrase);
  r.Hide(app::UrlPassword(settings.serverUrl));
  for (const std::string& secret : app::PgUriSecrets(settings.historyUrl)) r.Hide(secret);
  CheckBootMonitors(r, settings.device);
  CheckAudioDevices(r, settings);
  CheckModemManager(r, CheckRules(r));
  CheckServer(r, settings, ctx);
  CheckDataDir(r, paths.dataDir);
  if (r.Problems() == 0) {
    out << "No problems found.\n";
    return EXIT_OK;
  }
  out << r.Problems() << (r.Problems() == 1 ? " problem" : " problems") << " found.\n";
  return EXIT_FAILED;
}

}  // namespace cli
