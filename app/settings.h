#pragma once
// The tool's settings: section [Settings] of fwmanager.ini (or --settings FILE).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bootmon/board_finder.h"
#include "bootmon/pace.h"
#include "firmware/download.h"
#include "firmware/signature.h"
#include "sim/sim_settings.h"

namespace app {

// A settings file that cannot be read or holds a bad value: the command line exits 2.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string serverUrl;                  // with its final "/"; empty: downloads fail
  std::optional<std::string> passPhrase;  // PassPhrase, else the first line of PassPhraseFile
  // Set when PassPhraseFile names a file that gave no pass phrase (it cannot be read, or its
  // first line is too long): the line the jobs that decipher log instead of starting. Only
  // those jobs need the pass phrase, so everything else goes on working.
  std::string passPhraseProblem;
  // Said once on stderr by whoever loaded the settings (a pass phrase file others can read).
  std::vector<std::string> warnings;
  std::optional<std::string> serviceWord;  // unset: service mode cannot be revealed
  uint16_t defaultVid = 0x1209;
  uint16_t defaultPid = 0x0001;
  // DeviceBackend, BootMonitorPort, BootMonitorUsbId.
  bootmon::DeviceSettings device;
  // The Sim... keys of the simulated module: SimDumpDir, SimBoards, SimBusyMs, SimBadByte,
  // SimLockedPage, SimBadCommandPage, SimNeverReadyPage, SimVanishAfter, SimStopReadingAfter,
  // SimFaultBoard, SimReplugSeconds.
  sim::SimSettings sim;
  std::filesystem::path file;  // the settings file this run reads (may not exist)
  // The keys of the file the reader never looks at (KeysOutsideText), in file order.
  std::vector<std::string> keysOutside;
  bool hasSettingsSection = false;               // the file has a line [Settings]
  std::optional<std::filesystem::path> logFile;  // LogFile; unset: the default, empty: "none"
  // History: an SQLite file; unset: the default, empty: "none". historyUrl holds a
  // postgresql:// or postgres:// value instead (then historyFile is unset).
  std::optional<std::filesystem::path> historyFile;
  std::string historyUrl;
  // Which history the settings name; decided here alone.
  enum class HistoryKind { Sqlite, Postgres, None };
  HistoryKind History() const {
    if (!historyUrl.empty()) return HistoryKind::Postgres;
    return historyFile && historyFile->empty() ? HistoryKind::None : HistoryKind::Sqlite;
  }
  bool PostgresHistory() const { return History() == HistoryKind::Postgres; }
  std::string station;  // Station: the name each history record carries; empty: the host name
  bootmon::Pace pace = bootmon::Pace::Tick50ms;  // Pace: 50ms or ready
  bool verify = false;                           // Verify: 1 reads the flash back before "Done"
  // FirmwareKey: set, every downloaded file must come with a valid "<URL>.sig".
  std::shared_ptr<const firmware::FirmwareKey> firmwareKey;
  std::string caFile;  // CaFile: the authority for an https ServerURL; empty: the system's store

  // The download options of a run: base (the waits and limits) with this server's trust.
  firmware::DownloadOptions Download(firmware::DownloadOptions base) const {
    base.firmwareKey = firmwareKey;
    base.caFile = caFile;
    return base;
  }
};

// The keys the settings file holds outside its first [Settings] section (before any section, in
// another one, or in a second [Settings]), which no setting reads, as one line: "the settings
// file F has no [Settings] section; ignored: History, Station", or "... has lines outside its
// [Settings] section; ignored: ...". Empty when there are none.
std::string KeysOutsideText(const Settings& settings);
// What to do about them: "put the line [Settings] above them", "move them under [Settings]".
std::string KeysOutsideFix(const Settings& settings);
// "warning: <KeysOutsideText> (<KeysOutsideFix>)", said once on stderr by every run that reads
// the settings; empty when there is nothing to say.
std::string KeysOutsideWarning(const Settings& settings);

// "50ms" or "ready" (any letter case); nothing for another text.
std::optional<bootmon::Pace> ParsePace(std::string_view text);

// Reads the settings. A missing file gives the defaults when `explicitPath` is false and a
// SettingsError when the user named the file; an unreadable file or a bad value
// (DefaultVID=zz, DeviceBackend=foo, BootMonitorUsbId=xyz) throws SettingsError with a message
// that names the file, the key and the value. A PassPhraseFile that gives no pass phrase is
// not an error: the pass phrase stays unset and passPhraseProblem says why. A FirmwareKey that
// cannot be read or is not an Ed25519 public key (PEM), and a CaFile that cannot be read, are
// bad values, and so is a History=postgresql:// value that is no URL. Relative PassPhraseFile,
// FirmwareKey, CaFile, SimDumpDir, LogFile and History paths count from the
// settings file's folder; an empty
// PassPhrase, ServiceWord or pass phrase file line counts as unset.
Settings LoadSettings(const std::filesystem::path& file, bool explicitPath);

// A key whose value LoadSettings refuses, and the line that says why.
struct BadSetting {
  std::string key;      // as the reader names it ("DeviceBackend")
  std::string value;    // as the file holds it (a PostgreSQL URI without its password)
  std::string why;      // "must be usb or sim"
  std::string problem;  // the whole line: "Bad setting in FILE: KEY=VALUE (why)"
};

// As LoadSettings, but a bad value does not stop the reading: its key counts as absent (its
// default applies), the key and its line go to `bad`, and every other key is read as the file
// says. For `paths` and `doctor`, which must show what the file names even when one value is
// wrong. A file that cannot be read at all still throws SettingsError.
Settings LoadSettingsNotingBad(const std::filesystem::path& file, bool explicitPath,
                               std::vector<BadSetting>& bad);

// A pass phrase is one short line; reading stops after this many bytes, so a large file
// cannot make the tool read without end.
inline constexpr size_t PASS_PHRASE_LINE_MAX = 4096;

struct PassPhraseFile {
  std::optional<std::string> line;  // the first line without its line end; nothing when unreadable
  std::string problem;              // why there is no line ("Permission denied", ...)
  bool othersCanRead = false;       // group or other may read the file
};

// Reads the first line of a pass phrase file, at most PASS_PHRASE_LINE_MAX bytes of it; a
// longer first line is refused rather than cut, since a cut pass phrase would decipher wrong.
// Only a regular file is read: a folder, a FIFO or a device gives a problem instead.
// Used for PassPhraseFile and the command line's --pass-phrase-file.
PassPhraseFile ReadPassPhraseFile(const std::filesystem::path& file);

// The warning said when others can read the pass phrase file, as ssh says it of keys.
std::string OpenPassPhraseFileWarning(const std::filesystem::path& file);

// "03eb:6124": one to four hex digits on each side of the colon, no prefix.
bool ParseUsbId(std::string_view text, uint16_t& vid, uint16_t& pid);

// The host name: the default of the setting Station.
std::string DefaultStation();

// The name each history record carries: the setting Station, else the host name.
std::string StationName(const Settings& settings);

}  // namespace app
