#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "common/error.h"
#include "common/numtext.h"
#include "firmware/download.h"
#include "ini/ini_file.h"

namespace app {

namespace {

constexpr const char* kSection = "Settings";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The settings file's view of one section: which keys are present (names are case-blind) and
// what they hold.
class SettingsReader {
 public:
  SettingsReader(const std::filesystem::path& file, ini::IniFile ini) : file_(file), ini_(std::move(ini)) {
    for (const std::string& name : ini_.ReadSection(kSection)) present_.push_back(Lower(name));
  }

  bool Has(std::string_view key) const {
    return std::find(present_.begin(), present_.end(), Lower(std::string(key))) != present_.end();
  }
  std::string Get(std::string_view key) const { return ini_.ReadString(kSection, key, ""); }

  [[noreturn]] void Bad(std::string_view key, std::string_view value, std::string_view why) const {
    throw SettingsError("Bad setting in " + file_.string() + ": " + std::string(key) + "=" +
                        std::string(value) + " (" + std::string(why) + ")");
  }

  // A number text (fwm::HexToInt) that must fit 16 bits.
  uint16_t Id(std::string_view key, uint16_t def) const {
    if (!Has(key)) return def;
    const std::string text = Get(key);
    int32_t v = 0;
    try {
      v = fwm::HexToInt(text);
    } catch (const fwm::Error&) {
      Bad(key, text, "not a number text");
    }
    if (v < 0 || v > 0xFFFF) Bad(key, text, "must be 0 to 0xFFFF");
    return static_cast<uint16_t>(v);
  }

  // A number text (0x1F, 31, ...) from min to max; nothing when the key is absent or empty.
  std::optional<uint32_t> Number(std::string_view key, uint32_t min, uint32_t max) const {
    if (!Has(key) || Get(key).empty()) return std::nullopt;
    const std::string text = Get(key);
    const std::optional<int32_t> v = fwm::ParseNumberText(text);
    if (!v) Bad(key, text, "not a number text");
    // Non-decimal texts reach all 32 bits as two's complement (an address such as
    // 0x80000000); a sign is never meant here.
    const uint32_t u = static_cast<uint32_t>(*v);
    if (text.starts_with('-') || u < min || u > max)
      Bad(key, text, "must be " + std::to_string(min) + " to " + std::to_string(max));
    return u;
  }

  // Relative paths in the file count from the file's own folder, so a settings file and
  // the files it names can move together.
  std::filesystem::path Resolve(const std::string& text) const {
    std::filesystem::path p(text);
    if (p.is_relative()) p = file_.parent_path() / p;
    return p;
  }

 private:
  std::filesystem::path file_;
  ini::IniFile ini_;
  std::vector<std::string> present_;
};

bool ParseHex4(std::string_view text, uint16_t& out) {
  const std::optional<uint32_t> v = fwm::ParseHexDigits(text, 1, 4);
  if (v) out = static_cast<uint16_t>(*v);
  return v.has_value();
}

}  // namespace

PassPhraseFile ReadPassPhraseFile(const std::filesystem::path& file) {
  PassPhraseFile out;
  // Non-blocking open: a FIFO without a writer must not hang the start-up.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    out.problem = std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) out.othersCanRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // Two bytes past the limit hold a line end ("\r\n") after a line of exactly the limit.
  constexpr size_t READ_MAX = PASS_PHRASE_LINE_MAX + 2;
  std::string text;
  char buf[READ_MAX];
  while (text.size() < READ_MAX && text.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, READ_MAX - text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.problem = std::strerror(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);

  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > PASS_PHRASE_LINE_MAX) {
    out.problem = "its first line is longer than " + std::to_string(PASS_PHRASE_LINE_MAX) + " bytes";
    return out;
  }
  out.line = std::move(line);
  return out;
}

std::string OpenPassPhraseFileWarning(const std::filesystem::path& file) {
  return "warning: the pass phrase file " + file.string() +
         " can be read by other users; make it private (chmod 600)";
}

std::optional<std::string> ReadFirstLine(const std::filesystem::path& file) {
  return ReadPassPhraseFile(file).line;
}

bool ParseUsbId(std::string_view text, uint16_t& vid, uint16_t& pid) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint16_t v = 0, p = 0;
  if (!ParseHex4(text.substr(0, colon), v) || !ParseHex4(text.substr(colon + 1), p)) return false;
  vid = v;
  pid = p;
  return true;
}

Settings LoadSettings(const std::filesystem::path& file, bool explicitPath) {
  Settings s;
  s.file = file;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (explicitPath) throw SettingsError("Cannot read settings file " + file.string() + ": no such file");
    return s;
  }
  if (std::filesystem::is_directory(file, ec))
    throw SettingsError("Cannot read settings file " + file.string() + ": it is a folder");
  std::optional<SettingsReader> reader;
  try {
    reader.emplace(file, ini::IniFile(file));
  } catch (const std::exception& e) {
    throw SettingsError("Cannot read settings file " + file.string() + ": " + e.what());
  }
  const SettingsReader& r = *reader;

  if (r.Has("ServerURL")) {
    const std::string url = r.Get("ServerURL");
    if (!url.empty()) s.serverUrl = firmware::NormalizeBaseUrl(url);
  }

  // An empty PassPhrase counts as absent: the firmware is never enciphered with no key.
  if (r.Has("PassPhrase") && !r.Get("PassPhrase").empty()) {
    s.passPhrase = r.Get("PassPhrase");
  } else if (r.Has("PassPhraseFile") && !r.Get("PassPhraseFile").empty()) {
    const std::filesystem::path path = r.Resolve(r.Get("PassPhraseFile"));
    PassPhraseFile read = ReadPassPhraseFile(path);
    if (!read.line) {
      s.passPhraseProblem = "No firmware pass phrase: the PassPhraseFile " + path.string() +
                            " cannot be read (" + read.problem + ")";
    } else {
      if (!read.line->empty()) {
        if (read.othersCanRead) s.warnings.push_back(OpenPassPhraseFileWarning(path));
        s.passPhrase = std::move(*read.line);
      }
    }
  }

  if (r.Has("ServiceWord") && !r.Get("ServiceWord").empty()) s.serviceWord = r.Get("ServiceWord");

  s.defaultVid = r.Id("DefaultVID", s.defaultVid);
  s.defaultPid = r.Id("DefaultPID", s.defaultPid);

  if (r.Has("DeviceBackend")) {
    const std::string backend = r.Get("DeviceBackend");
    const std::string lower = Lower(backend);
    if (lower != "usb" && lower != "sim") r.Bad("DeviceBackend", backend, "must be usb or sim");
    s.device.backend = lower;
  }
  if (r.Has("BootMonitorPort")) s.device.bootMonitorPort = r.Get("BootMonitorPort");
  if (r.Has("BootMonitorUsbId")) {
    const std::string id = r.Get("BootMonitorUsbId");
    if (!ParseUsbId(id, s.device.bootMonitorVid, s.device.bootMonitorPid))
      r.Bad("BootMonitorUsbId", id, "expected vendor:product in hex, e.g. 03eb:6124");
  }
  if (r.Has("FirmwareKey") && !r.Get("FirmwareKey").empty()) {
    const std::string name = r.Get("FirmwareKey");
    try {
      s.firmwareKey = firmware::FirmwareKey::Load(r.Resolve(name));
    } catch (const fwm::Error& e) {
      r.Bad("FirmwareKey", name, e.what());
    }
  }
  if (r.Has("CaFile") && !r.Get("CaFile").empty()) {
    const std::string name = r.Get("CaFile");
    const std::filesystem::path file = r.Resolve(name);
    std::ifstream probe(file, std::ios::binary);
    if (!probe || std::filesystem::is_directory(file, ec))
      r.Bad("CaFile", name, "cannot read " + file.string());
    s.caFile = file.string();
  }
  if (r.Has("SimDumpDir") && !r.Get("SimDumpDir").empty())
    s.device.simDumpDir = r.Resolve(r.Get("SimDumpDir")).string();

  if (r.Has("LogFile") && !r.Get("LogFile").empty()) {
    const std::string log = r.Get("LogFile");
    s.logFile = Lower(log) == "none" ? std::filesystem::path() : r.Resolve(log);
  }

  // The simulated module's boards, busy time and faults (see bootmon/sim_faults.h).
  constexpr uint32_t kMaxSimBoards = 64;
  s.device.simBoards = r.Number("SimBoards", 1, kMaxSimBoards).value_or(1);
  s.device.simBusyMs = r.Number("SimBusyMs", 0, 60000).value_or(s.device.simBusyMs);
  sim::SimFaults& faults = s.device.simFaults;
  faults.badByte = r.Number("SimBadByte", 0, 0xFFFFFFFF);
  faults.lockedPage = r.Number("SimLockedPage", 0, 0xFFFF);
  faults.badCommandPage = r.Number("SimBadCommandPage", 0, 0xFFFF);
  faults.neverReadyPage = r.Number("SimNeverReadyPage", 0, 0xFFFF);
  if (std::optional<uint32_t> bytes = r.Number("SimVanishAfter", 0, 0x7FFFFFFF))
    faults.vanishAfterBytes = *bytes;
  if (std::optional<uint32_t> bytes = r.Number("SimStopReadingAfter", 0, 0x7FFFFFFF))
    faults.stopReadingAfterBytes = *bytes;
  faults.zeroUniqueId = r.Number("SimZeroUid", 0, 1).value_or(0) == 1;
  s.device.simFaultBoard = r.Number("SimFaultBoard", 1, s.device.simBoards).value_or(1);
  if (r.Has("Pace")) {
    const std::string pace = r.Get("Pace");
    const std::optional<bootmon::Pace> parsed = ParsePace(pace);
    if (!parsed) r.Bad("Pace", pace, "must be 50ms or ready");
    s.pace = *parsed;
  }
  if (r.Has("Verify")) {
    const std::string verify = r.Get("Verify");
    if (verify != "0" && verify != "1") r.Bad("Verify", verify, "must be 0 or 1");
    s.verify = verify == "1";
  }

  s.device.defaultVid = s.defaultVid;
  s.device.defaultPid = s.defaultPid;
  return s;
}

std::optional<bootmon::Pace> ParsePace(std::string_view text) {
  const std::string lower = Lower(std::string(text));
  if (lower == "50ms") return bootmon::Pace::Tick50ms;
  if (lower == "ready") return bootmon::Pace::Ready;
  return std::nullopt;
}

}  // namespace app
