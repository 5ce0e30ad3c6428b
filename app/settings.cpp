#include "app/settings.h"

#include <sys/stat.h>

#include <QString>
#include <QSysInfo>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/pg_uri.h"
#include "common/error.h"
#include "common/input_file.h"
#include "common/numtext.h"
#include "common/text.h"
#include "firmware/download.h"
#include "ini/ini_file.h"

namespace app {

namespace {

constexpr const char* SECTION = "Settings";

using fwm::AsciiLower;

// A settings file is a few hundred bytes; the INI reader refuses one past 16 MiB before this.
constexpr size_t SETTINGS_FILE_MAX = size_t(16) << 20;

// A control character in a value of the settings, where the file holds it.
struct ControlInValue {
  std::string key;
  std::string value;  // the line's text after its '='
  size_t line = 0;    // from 1
  unsigned char character = 0;
};

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsControl(char c) {
  return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
}

// The first control character other than TAB in each value of the file's [Settings] section,
// read from the file's bytes. The INI reader would hide them: it ends a line at a lone CR and
// trims control characters off both ends of a value, and a NUL inside one cuts the file name
// the system is given ("h\0.sqlite" opens "h") while the text shown goes on.
std::vector<ControlInValue> ControlsInValues(std::string_view text) {
  // The lines are the reader's (split at CR, LF and CR LF), so that sections and keys are the
  // ones it reads. Where the file ends its lines with LF, a CR alone ends no line the user
  // sees: it is a character inside the line, and the line's number counts LFs only. A file
  // without any LF ends its lines with CR, as old Macs wrote them.
  const char lineEnd = text.find('\n') == std::string_view::npos ? '\r' : '\n';
  std::vector<ControlInValue> out;
  std::vector<std::string> seen;
  bool inSettings = false, settingsSeen = false;
  size_t number = 1;
  for (size_t pos = 0; pos < text.size();) {
    const size_t at = pos, end = std::min(text.find_first_of("\r\n", pos), text.size());
    const bool crLf = text.substr(end).starts_with("\r\n");
    const bool loneCr = lineEnd == '\n' && end < text.size() && text[end] == '\r' && !crLf;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + (crLf ? 2 : 1);
    const size_t lineNumber = number;
    if (!loneCr && end < text.size()) ++number;
    const std::string_view trimmed = Trimmed(line);
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      // As the reader takes it: the first section of the name, the first entry of a key.
      const bool settings = fwm::AsciiEqualNoCase(trimmed.substr(1, trimmed.size() - 2), SECTION);
      inSettings = settings && !settingsSeen;
      settingsSeen = settingsSeen || settings;
      continue;
    }
    const size_t eq = line.find('=');
    if (!inSettings || trimmed.starts_with(';') || eq == std::string_view::npos) continue;
    const std::string key(Trimmed(line.substr(0, eq)));
    if (key.empty() || std::find(seen.begin(), seen.end(), AsciiLower(key)) != seen.end()) continue;
    seen.push_back(AsciiLower(key));
    const auto control = std::find_if(line.begin() + std::ptrdiff_t(eq) + 1, line.end(), IsControl);
    if (control == line.end() && !loneCr) continue;
    // The value as the user's line holds it, up to the line end the user sees.
    std::string_view value = text.substr(at + eq + 1);
    value = value.substr(0, value.find(lineEnd));
    if (lineEnd == '\n' && value.ends_with('\r')) value.remove_suffix(1);
    out.push_back({key, std::string(value), lineNumber,
                   static_cast<unsigned char>(control == line.end() ? '\r' : *control)});
  }
  return out;
}

// The keys the file holds where the reader never looks for them: before any section, in
// another section, or in a [Settings] section after the first. A file written as
// "History=..." alone would otherwise be read as no settings at all, without a word. Names
// only: a value may be a secret. A '#' line is a comment to the user, though not to the reader.
std::vector<std::string> KeysOutsideSettings(std::string_view text) {
  std::vector<std::string> out, seen;
  bool inSettings = false, settingsSeen = false;
  for (size_t pos = 0; pos <= text.size();) {
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    const std::string_view line = Trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const bool settings = fwm::AsciiEqualNoCase(line.substr(1, line.size() - 2), SECTION);
      inSettings = settings && !settingsSeen;
      settingsSeen = settingsSeen || settings;
      continue;
    }
    const size_t eq = line.find('=');
    if (inSettings || line.empty() || line.front() == ';' || line.front() == '#' ||
        eq == std::string_view::npos)
      continue;
    const std::string key(Trimmed(line.substr(0, eq)));
    if (key.empty() || std::find(seen.begin(), seen.end(), AsciiLower(key)) != seen.end()) continue;
    seen.push_back(AsciiLower(key));
    out.push_back(fwm::EscapeField(key));
  }
  return out;
}

bool HasSettingsSection(std::string_view text) {
  for (size_t pos = 0; pos <= text.size();) {
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    const std::string_view line = Trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
        fwm::AsciiEqualNoCase(line.substr(1, line.size() - 2), SECTION))
      return true;
  }
  return false;
}

// A value as a message may quote it: on one line, without a password it may hold.
std::string ShownValue(std::string_view key, const std::string& value) {
  if (fwm::AsciiEqualNoCase(key, "PassPhrase") || fwm::AsciiEqualNoCase(key, "ServiceWord")) return "***";
  return fwm::EscapeField(ScrubPgUri(value));
}

// The settings file's view of one section: which keys are present (names are case-blind) and
// what they hold.
class SettingsReader {
 public:
  SettingsReader(const std::filesystem::path& file, ini::IniFile ini, std::string_view text)
      : file_(file),
        ini_(std::move(ini)),
        controls_(ControlsInValues(text)),
        keysOutside_(KeysOutsideSettings(text)),
        hasSection_(HasSettingsSection(text)) {
    for (const std::string& name : ini_.ReadSection(SECTION)) present_.push_back(AsciiLower(name));
  }

  bool Has(std::string_view key) const {
    return std::find(present_.begin(), present_.end(), AsciiLower(key)) != present_.end();
  }
  // The key reads as absent from now on.
  void Ignore(std::string_view key) { std::erase(present_, AsciiLower(key)); }
  const std::vector<std::string>& KeysOutside() const { return keysOutside_; }
  bool HasSection() const { return hasSection_; }
  // The last value Bad refused (its problem line is the exception's).
  const BadSetting& LastBad() const { return lastBad_; }
  std::string Get(std::string_view key) const { return ini_.ReadString(SECTION, key, ""); }

  [[noreturn]] void Bad(std::string_view key, std::string_view value, std::string_view why) const {
    lastBad_ = {std::string(key), std::string(value), std::string(why),
                "Bad setting in " + file_.string() + ": " + std::string(key) + "=" + std::string(value) +
                    " (" + std::string(why) + ")"};
    throw SettingsError(lastBad_.problem);
  }

  // A value that holds a control character is refused before any value is read: no key can be
  // relied on to read it as the file means it.
  void CheckControls() const {
    for (const ControlInValue& c : controls_) {
      if (!Has(c.key)) continue;
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c.character);
      Bad(c.key, ShownValue(c.key, c.value),
          std::string("the control character ") + code + " on line " + std::to_string(c.line) +
              "; a value may hold TAB, no other control character");
    }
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
  std::vector<ControlInValue> controls_;
  std::vector<std::string> keysOutside_;
  bool hasSection_ = false;
  std::vector<std::string> present_;
  mutable BadSetting lastBad_;
};

bool ParseHex4(std::string_view text, uint16_t& out) {
  const std::optional<uint32_t> v = fwm::ParseHexDigits(text, 1, 4);
  if (v) out = static_cast<uint16_t>(*v);
  return v.has_value();
}

}  // namespace

PassPhraseFile ReadPassPhraseFile(const std::filesystem::path& file) {
  PassPhraseFile out;
  std::string text;
  try {
    // Only a regular file, opened so that a FIFO without a writer cannot hang the start-up.
    fwm::InputFile in(file);
    out.othersCanRead = (in.Mode() & (S_IRGRP | S_IROTH)) != 0;
    // Two bytes past the limit hold a line end ("\r\n") after a line of exactly the limit.
    text.resize(PASS_PHRASE_LINE_MAX + 2);
    text.resize(in.Read(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  } catch (const fwm::InputFileError& e) {
    out.problem = e.Reason();
    return out;
  }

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

bool ParseUsbId(std::string_view text, uint16_t& vid, uint16_t& pid) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint16_t v = 0, p = 0;
  if (!ParseHex4(text.substr(0, colon), v) || !ParseHex4(text.substr(colon + 1), p)) return false;
  vid = v;
  pid = p;
  return true;
}

namespace {

// The settings file read into a reader; nothing when it is missing and the user did not name it.
std::optional<SettingsReader> OpenSettings(const std::filesystem::path& file, bool explicitPath) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (explicitPath) throw SettingsError("Cannot read settings file " + file.string() + ": no such file");
    return std::nullopt;
  }
  if (std::filesystem::is_directory(file, ec))
    throw SettingsError("Cannot read settings file " + file.string() + ": it is a folder");
  try {
    ini::IniFile ini(file);
    const std::vector<uint8_t> bytes =
        fwm::ReadRegularFile(file, SETTINGS_FILE_MAX, "larger than a settings file may be");
    return SettingsReader(file, std::move(ini),
                          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception& e) {
    throw SettingsError("Cannot read settings file " + file.string() + ": " + e.what());
  }
}

// ServerURL, the pass phrase (PassPhrase, else PassPhraseFile) and ServiceWord.
void ReadServerAndSecrets(const SettingsReader& r, Settings& s) {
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
    } else if (!read.line->empty()) {
      if (read.othersCanRead) s.warnings.push_back(OpenPassPhraseFileWarning(path));
      s.passPhrase = std::move(*read.line);
    }
  }

  if (r.Has("ServiceWord") && !r.Get("ServiceWord").empty()) s.serviceWord = r.Get("ServiceWord");
}

// DefaultVID/PID and how the boards are reached: DeviceBackend, BootMonitorPort, BootMonitorUsbId.
void ReadDevice(const SettingsReader& r, Settings& s) {
  s.defaultVid = r.Id("DefaultVID", s.defaultVid);
  s.defaultPid = r.Id("DefaultPID", s.defaultPid);

  if (r.Has("DeviceBackend")) {
    const std::string backend = r.Get("DeviceBackend");
    const std::string lower = AsciiLower(backend);
    if (lower != "usb" && lower != "sim") r.Bad("DeviceBackend", backend, "must be usb or sim");
    s.device.backend = lower == "sim" ? bootmon::Backend::Sim : bootmon::Backend::Usb;
  }
  if (r.Has("BootMonitorPort")) s.device.bootMonitorPort = r.Get("BootMonitorPort");
  if (r.Has("BootMonitorUsbId")) {
    const std::string id = r.Get("BootMonitorUsbId");
    if (!ParseUsbId(id, s.device.bootMonitorVid, s.device.bootMonitorPid))
      r.Bad("BootMonitorUsbId", id, "expected vendor:product in hex, e.g. 03eb:6124");
  }
}

// The files the settings name: FirmwareKey, CaFile, SimDumpDir and LogFile.
void ReadFiles(const SettingsReader& r, Settings& s) {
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
    std::error_code ec;
    if (!probe || std::filesystem::is_directory(file, ec))
      r.Bad("CaFile", name, "cannot read " + file.string());
    s.caFile = file.string();
  }
  if (r.Has("SimDumpDir") && !r.Get("SimDumpDir").empty())
    s.sim.dumpDir = r.Resolve(r.Get("SimDumpDir")).string();

  if (r.Has("LogFile") && !r.Get("LogFile").empty()) {
    const std::string log = r.Get("LogFile");
    s.logFile = AsciiLower(log) == "none" ? std::filesystem::path() : r.Resolve(log);
  }
}

// History=PATH|none|postgresql://...; Station=NAME.
void ReadHistory(const SettingsReader& r, Settings& s) {
  if (r.Has("History") && !r.Get("History").empty()) {
    const std::string history = r.Get("History");
    const std::string lower = AsciiLower(history);
    if (lower.starts_with("postgresql://") || lower.starts_with("postgres://")) {
      if (const std::string why = PgUriProblem(history); !why.empty())
        r.Bad("History", ScrubPgUri(history), "not a PostgreSQL connection URI: " + why);
      s.historyUrl = history;
    } else {
      s.historyFile = lower == "none" ? std::filesystem::path() : r.Resolve(history);
    }
  }
  if (r.Has("Station")) s.station = r.Get("Station");
}

// The simulated module's boards, busy time and faults (see sim/sim_settings.h).
void ReadSimulator(const SettingsReader& r, Settings& s) {
  constexpr uint32_t MAX_SIM_BOARDS = 64;
  s.sim.boards = r.Number("SimBoards", 1, MAX_SIM_BOARDS).value_or(1);
  s.sim.busyMs = r.Number("SimBusyMs", 0, 60000).value_or(s.sim.busyMs);
  sim::SimFaults& faults = s.sim.faults;
  faults.badByte = r.Number("SimBadByte", 0, 0xFFFFFFFF);
  faults.lockedPage = r.Number("SimLockedPage", 0, 0xFFFF);
  faults.badCommandPage = r.Number("SimBadCommandPage", 0, 0xFFFF);
  faults.neverReadyPage = r.Number("SimNeverReadyPage", 0, 0xFFFF);
  if (std::optional<uint32_t> bytes = r.Number("SimVanishAfter", 0, 0x7FFFFFFF))
    faults.vanishAfterBytes = *bytes;
  if (std::optional<uint32_t> bytes = r.Number("SimStopReadingAfter", 0, 0x7FFFFFFF))
    faults.stopReadingAfterBytes = *bytes;
  faults.zeroUniqueId = r.Number("SimZeroUid", 0, 1).value_or(0) == 1;
  s.sim.faultBoard = r.Number("SimFaultBoard", 1, s.sim.boards).value_or(1);
  s.sim.replugSeconds = r.Number("SimReplugSeconds", 0, 3600).value_or(0);
}

// How the flash jobs run: Pace and Verify.
void ReadJobOptions(const SettingsReader& r, Settings& s) {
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
}

}  // namespace

namespace {

Settings ReadSettings(const std::filesystem::path& file, const SettingsReader& reader) {
  Settings s;
  s.file = file;
  s.keysOutside = reader.KeysOutside();
  s.hasSettingsSection = reader.HasSection();
  // In this order, so that of several bad values the same one is named as always.
  reader.CheckControls();
  ReadServerAndSecrets(reader, s);
  ReadDevice(reader, s);
  ReadFiles(reader, s);
  ReadHistory(reader, s);
  ReadSimulator(reader, s);
  ReadJobOptions(reader, s);
  return s;
}

}  // namespace

Settings LoadSettings(const std::filesystem::path& file, bool explicitPath) {
  const std::optional<SettingsReader> reader = OpenSettings(file, explicitPath);
  if (!reader) {
    Settings s;
    s.file = file;
    return s;
  }
  return ReadSettings(file, *reader);
}

Settings LoadSettingsNotingBad(const std::filesystem::path& file, bool explicitPath,
                               std::vector<BadSetting>& bad) {
  std::optional<SettingsReader> reader = OpenSettings(file, explicitPath);
  if (!reader) {
    Settings s;
    s.file = file;
    return s;
  }
  // Each pass drops the key it stumbled on and reads again, so one bad value costs only its
  // own key; the reading is small and the keys few.
  for (;;) {
    try {
      return ReadSettings(file, *reader);
    } catch (const SettingsError& e) {
      const BadSetting found = reader->LastBad();
      if (found.problem != e.what() || !reader->Has(found.key)) throw;
      bad.push_back(found);
      reader->Ignore(found.key);
    }
  }
}

std::string KeysOutsideText(const Settings& settings) {
  if (settings.keysOutside.empty()) return {};
  std::string keys;
  for (const std::string& key : settings.keysOutside) keys += (keys.empty() ? "" : ", ") + key;
  return "the settings file " + settings.file.string() +
         (settings.hasSettingsSection ? " has lines outside its [Settings] section"
                                      : " has no [Settings] section") +
         "; ignored: " + keys;
}

std::string KeysOutsideFix(const Settings& settings) {
  return settings.hasSettingsSection ? "move them under [Settings]" : "put the line [Settings] above them";
}

std::string KeysOutsideWarning(const Settings& settings) {
  if (settings.keysOutside.empty()) return {};
  return "warning: " + KeysOutsideText(settings) + " (" + KeysOutsideFix(settings) + ")";
}

std::optional<bootmon::Pace> ParsePace(std::string_view text) {
  const std::string lower = AsciiLower(text);
  if (lower == "50ms") return bootmon::Pace::Tick50ms;
  if (lower == "ready") return bootmon::Pace::Ready;
  return std::nullopt;
}

std::string DefaultStation() {
  return QSysInfo::machineHostName().toStdString();
}

std::string StationName(const Settings& settings) {
  return settings.station.empty() ? DefaultStation() : settings.station;
}

}  // namespace app
