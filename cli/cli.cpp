#include "cli/cli.h"

#include <sys/stat.h>

#include <QString>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "actions/config_block.h"
#include "actions/config_writer.h"
#include "actions/store.h"
#include "app/device_factory.h"
#include "app/flasher.h"
#include "app/history.h"
#include "app/paths.h"
#include "app/settings.h"
#include "bootmon/builder.h"
#include "bootmon/local_flash.h"
#include "cli/cli_flash.h"
#include "cli/cli_history.h"
#include "cli/cli_station.h"
#include "cli/doctor.h"
#include "common/error.h"
#include "common/numtext.h"
#include "common/regular_file.h"
#include "common/replace_file.h"
#include "common/update_lock.h"
#include "firmware/cipher.h"
#include "firmware/firmware_map.h"
#include "firmware/signature.h"
#include "ini/ini_file.h"
#include "params/params.h"

namespace cli {

namespace {

constexpr const char* PARAMS_FILE_NAME = "params.ini";

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Texts that end up in params.ini or tessel.ini as they are must read back as they were given;
// the INI rules would otherwise store something else (see the README).
void ExpectStorable(const std::string& where, const std::string& what, const std::string& value) {
  std::string problem = ini::ValueProblem(value);
  // Lists print their columns tab separated: a tab inside a text would read as a new column.
  if (problem.empty() && value.find('\t') != std::string::npos) problem = "it holds a tab";
  if (!problem.empty()) throw UsageError(where + ": " + what + " cannot be stored as given: " + problem);
}

// The number text as the window reads it, refused as bad usage naming the argument. A value
// that does not fit in a byte is stored as its low 8 bits, as the window stores it; the
// command line says so.
int32_t ByteArg(const std::string& where, const char* what, const std::string& text, std::ostream& err) {
  int32_t v = 0;
  try {
    v = fwm::HexToInt(text);
  } catch (const fwm::Error&) {
    throw UsageError(where + ": " + fwm::kBadHexMessage + ": " + what + " " + fwm::OneLine(text));
  }
  if (v < 0 || v > 0xFF)
    err << "fwmanager: warning: " << where << ": " << what << ' ' << text
        << " does not fit in a byte; stored " << fwm::IntToHex(v & 0xFF) << '\n';
  return v;
}

// Splits "--name=value" into its two halves; "--name" alone gives no value.
std::pair<std::string, std::optional<std::string>> SplitOption(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (arg.rfind("--", 0) != 0 || eq == std::string::npos) return {arg, std::nullopt};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// Options are "--name" and the two short ones; "-1", "-$10", "-%101" (number texts) and
// "-muted" (a description) are arguments.
bool LooksLikeOption(const std::string& arg) {
  return arg.rfind("--", 0) == 0 || arg == "-o" || arg == "-h";
}

// A subcommand's own arguments after the global options were taken out.
struct SubArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;  // repeatable options, in order
  std::set<std::string> flags;
  std::optional<bool> pcmSwap, dsdSwap, fireEvents;
};

struct SubOptions {
  std::vector<std::string> valueOptions;  // take one value: "--filter TEXT" or "--filter=TEXT"
  std::vector<std::string> flagOptions;   // no value
  bool userFlags = false;                 // --pcm-swap=0|1, --dsd-swap=0|1, --fire-events=0|1
  std::vector<std::string> listOptions;   // take one value each time they are given
};

bool ParseBit(const std::string& option, const std::optional<std::string>& value, const std::string& sub) {
  if (!value || (*value != "0" && *value != "1")) throw UsageError(sub + ": " + option + " takes =0 or =1");
  return *value == "1";
}

SubArgs ParseSub(const std::string& sub, const std::vector<std::string>& args, const SubOptions& accepts) {
  SubArgs out;
  bool onlyPositional = false;
  const auto misuse = [&sub](const std::string& what) { return UsageError(sub + ": " + what); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyPositional || !LooksLikeOption(arg)) {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    auto [name, value] = SplitOption(arg);
    const auto has = [](const std::vector<std::string>& v, const std::string& n) {
      return std::find(v.begin(), v.end(), n) != v.end();
    };
    if (has(accepts.valueOptions, name) || has(accepts.listOptions, name)) {
      if (!value) {
        if (i + 1 >= args.size()) throw misuse(name + " needs a value");
        value = args[++i];
      }
      if (has(accepts.listOptions, name)) {
        if (value->empty()) throw misuse(name + " needs a value");
        out.lists[name].push_back(*value);
      } else {
        out.values[name] = *value;
      }
    } else if (has(accepts.flagOptions, name) && !value) {
      out.flags.insert(name);
    } else if (accepts.userFlags && name == "--pcm-swap") {
      out.pcmSwap = ParseBit(name, value, sub);
    } else if (accepts.userFlags && name == "--dsd-swap") {
      out.dsdSwap = ParseBit(name, value, sub);
    } else if (accepts.userFlags && name == "--fire-events") {
      out.fireEvents = ParseBit(name, value, sub);
    } else {
      throw misuse("unknown option " + arg);
    }
  }
  return out;
}

void ExpectPositional(const std::string& sub, const SubArgs& a, size_t min, size_t max, const char* what) {
  if (a.positional.size() < min) throw UsageError(sub + ": missing " + what);
  if (a.positional.size() > max) throw UsageError(sub + ": unexpected argument " + a.positional[max]);
}

std::string_view EventArg(const std::string& sub, const std::string& text) {
  if (!actions::EventIndex(text))
    throw UsageError(sub + ": unknown event " + text + " (see fwmanager --help)");
  return actions::CanonicalEvent(text);
}

// What QLineEdit keeps of a text typed into a field limited to maxLength characters.
std::string CutToField(const std::string& text, int maxLength) {
  return QString::fromStdString(text).left(maxLength).toStdString();
}

// Everything a subcommand works with, resolved once.
struct Job {
  const CliContext& ctx;
  app::Settings settings;
  std::filesystem::path dataDir;
  std::ostream& out;
  std::ostream& err;

  // Loading params.ini swallows every error; a FIFO there must still not hang the run.
  std::filesystem::path ParamsFile() const {
    fwm::ExpectRegularFile(dataDir / PARAMS_FILE_NAME);
    return dataDir / PARAMS_FILE_NAME;
  }
  std::filesystem::path Store() const { return dataDir / actions::STORE_FILE_NAME; }

  // The check boxes as the window loads them at start-up, then the command line's overrides.
  actions::UserFlags Flags(const SubArgs& a) const {
    actions::UserFlags f = actions::LoadFlags(Store());
    if (a.pcmSwap) f.pcmSwap = *a.pcmSwap;
    if (a.dsdSwap) f.dsdSwap = *a.dsdSwap;
    if (a.fireEvents) f.fireEvents = *a.fireEvents;
    return f;
  }
};

using Handler = int (*)(Job&, const std::string& sub, const SubArgs&);

int CmdVersions(Job& job, const std::string&, const SubArgs&) {
  std::vector<std::string> versions;
  const firmware::FetchResult r =
      firmware::FetchVersionList(job.settings.serverUrl, versions, job.settings.Download(job.ctx.download));
  if (!r) {
    if (job.settings.serverUrl.empty()) throw fwm::Error(app::NoServerUrlText(job.settings));
    throw fwm::Error(r.Line(firmware::MAP_WHAT));
  }
  for (const std::string& v : versions) job.out << v << '\n';
  return EXIT_OK;
}

// --pace and --verify win over the settings for this run.
void ApplyFlashOptions(Job& job, const std::string& sub, const SubArgs& a) {
  if (auto it = a.values.find("--pace"); it != a.values.end()) {
    const std::optional<bootmon::Pace> pace = app::ParsePace(it->second);
    if (!pace) throw UsageError(sub + ": --pace takes ready or 50ms, not " + it->second);
    job.settings.pace = *pace;
  }
  if (a.flags.count("--verify")) job.settings.verify = true;
}

// The boards a flash subcommand names: --port (repeatable) and --all-boards. A relative name
// is taken from the working folder (the serial port would look for it under /dev). The log
// says only "Could not open device P" for a port that is not there; stderr says why.
FlashTargets Targets(const SubArgs& a, std::ostream& err) {
  FlashTargets t;
  if (auto it = a.lists.find("--port"); it != a.lists.end()) {
    for (const std::string& p : it->second) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0)
        err << "fwmanager: --port " << p << ": " << std::strerror(errno) << '\n';
      t.ports.push_back(std::filesystem::absolute(p).string());
    }
  }
  t.allBoards = a.flags.count("--all-boards") > 0;
  t.json = a.flags.count("--json") > 0;
  return t;
}

// The map as downloaded once for this run, and the version to flash from it: --version when
// given (it must be in the list), else the first entry.
struct ChosenVersion {
  firmware::FetchedMap map;
  std::string version;
};

ChosenVersion ChooseVersion(Job& job, const std::string& sub, const SubArgs& a) {
  ChosenVersion out;
  // Start-up fills the version list once; the job flashes the chosen entry, else the first.
  // The job reads its offsets from this same download: one flash, one map request.
  out.map = firmware::FetchMap(job.settings.serverUrl, job.settings.Download(job.ctx.download));
  const firmware::FetchResult& listed = out.map.result;
  const std::vector<std::string> versions =
      listed ? firmware::ParseVersionList(out.map.text) : std::vector<std::string>();
  std::optional<size_t> chosen;
  if (auto it = a.values.find("--version"); it != a.values.end()) {
    if (!listed)
      throw fwm::Error("The firmware map cannot be downloaded, so version \"" + it->second +
                       "\" cannot be chosen\n" + listed.Line(firmware::MAP_WHAT));
    // An empty name is a name like any other: it matches an empty entry, or nothing.
    auto found = std::find(versions.begin(), versions.end(), it->second);
    if (found == versions.end())
      throw UsageError(sub + ": version \"" + it->second + "\" is not in the firmware map's list");
    chosen = size_t(found - versions.begin());
  }
  const std::optional<size_t> index = firmware::VersionToFlash(chosen, versions.size());
  out.version = index ? versions[*index] : std::string();
  return out;
}

int CmdFlashCpu(Job& job, const std::string& sub, const SubArgs& a) {
  ApplyFlashOptions(job, sub, a);
  const ChosenVersion chosen = ChooseVersion(job, sub, a);
  const std::filesystem::path paramsFile = job.ParamsFile();
  const params::DeviceParams fields = params::LoadParameters(paramsFile);
  return RunFlashSession(
      job.settings, job.ctx, job.out, job.err, Targets(a, job.err), [&](app::Flasher& station) {
        firmware::CpuJobIO io;
        io.paramsFile = paramsFile;
        io.readFields = [&]() -> const params::DeviceParams& { return fields; };
        io.selectVersion = [&]() -> const std::string& { return chosen.version; };
        io.firmwarename = nullptr;  // one job per run: "index.html" until the map names another
        io.map = &chosen.map;
        return station.FlashCpu(io);
      });
}

bool AllDigits(const std::string& text, int (*is)(int));

// The production line: the CPU firmware prepared once, then every board that appears.
int CmdStation(Job& job, const std::string& sub, const SubArgs& a) {
  const bool window = a.flags.count("--window") > 0;
  if (window && a.flags.count("--json")) throw UsageError(sub + ": --window and --json exclude each other");
  if (window && !job.ctx.lineWindow)
    throw fwm::Error(sub + ": --window: this program was built without the window");
  ApplyFlashOptions(job, sub, a);
  app::LineOptions args;
  if (auto it = a.lists.find("--slot"); it != a.lists.end())
    for (const std::string& p : it->second) args.slots.push_back(std::filesystem::absolute(p).string());
  if (auto it = a.values.find("--count"); it != a.values.end()) {
    if (it->second.empty() || it->second.size() > 9 || !AllDigits(it->second, isdigit) ||
        std::stoul(it->second) == 0)
      throw UsageError(sub + ": --count takes a number of boards from 1, not " + it->second);
    args.count = std::stoul(it->second);
  }
  if (!window) {
    const ChosenVersion chosen = ChooseVersion(job, sub, a);
    args.version = chosen.version;
    const std::filesystem::path paramsFile = job.ParamsFile();
    const params::DeviceParams fields = params::LoadParameters(paramsFile);
    firmware::CpuJobIO io;
    io.paramsFile = paramsFile;
    io.readFields = [&]() -> const params::DeviceParams& { return fields; };
    io.selectVersion = [&]() -> const std::string& { return chosen.version; };
    io.map = &chosen.map;
    return RunStation(job.settings, job.ctx, job.out, job.err, args, a.flags.count("--json") > 0, io);
  }
  const std::filesystem::path paramsFile = job.ParamsFile();
  const params::DeviceParams fields = params::LoadParameters(paramsFile);
  firmware::CpuJobIO io;
  io.paramsFile = paramsFile;
  io.readFields = [&]() -> const params::DeviceParams& { return fields; };
  // In the window a firmware that cannot be prepared is a banner with Retry: a map that could not
  // be had is asked for again at each attempt (the job downloads it itself when none is there).
  ChosenVersion chosen;
  const auto asked = a.values.find("--version");
  bool first = true;
  const auto choose = [&] {
    try {
      chosen = ChooseVersion(job, sub, a);
      io.map = &chosen.map;
    } catch (const UsageError&) {
      if (first) throw;  // a version the map does not list is bad usage, as without the window
      chosen = {};
      chosen.version = asked->second;
      io.map = nullptr;
    } catch (const std::exception&) {
      chosen = {};
      chosen.version = asked != a.values.end() ? asked->second : std::string();
      io.map = nullptr;
    }
    args.version = chosen.version;
  };
  choose();
  first = false;
  io.selectVersion = [&]() -> const std::string& { return chosen.version; };
  return RunStationWindow(job.settings, job.ctx, job.out, job.err, args, io, [&] {
    if (!io.map || !chosen.map.result) choose();
  });
}

int CmdFlashCpld(Job& job, const std::string& sub, const SubArgs& a) {
  ApplyFlashOptions(job, sub, a);
  return RunFlashSession(job.settings, job.ctx, job.out, job.err, Targets(a, job.err),
                         [](app::Flasher& station) { return station.FlashCpld({}); });
}

int CmdFlashFile(Job& job, const std::string& sub, const SubArgs& a) {
  ApplyFlashOptions(job, sub, a);
  const std::filesystem::path file = a.positional[0];
  // Refused before any port opens, also when several boards would take it.
  if (std::optional<std::string> empty = bootmon::EmptyImageProblem(file))
    throw fwm::Error(sub + ": " + *empty);
  return RunFlashSession(job.settings, job.ctx, job.out, job.err, Targets(a, job.err),
                         [&](app::Flasher& station) { return station.FlashFile(file); });
}

int CmdEncrypt(Job& job, const std::string& sub, const SubArgs& a) {
  std::optional<std::string> passPhrase = job.settings.passPhrase;
  if (auto it = a.values.find("--pass-phrase-file"); it != a.values.end()) {
    app::PassPhraseFile read = app::ReadPassPhraseFile(it->second);
    if (!read.line)
      throw UsageError(sub + ": cannot read the pass phrase file " + it->second + " (" + read.problem + ")");
    const std::string warning = app::OpenPassPhraseFileWarning(it->second);
    const std::vector<std::string>& said = job.settings.warnings;
    if (read.othersCanRead && !read.line->empty() &&
        std::find(said.begin(), said.end(), warning) == said.end())
      job.err << "fwmanager: " << warning << '\n';
    // The firmware is never enciphered with no key, as with the PassPhraseFile setting.
    if (read.line->empty())
      throw UsageError(sub + ": the pass phrase file " + it->second +
                       " holds no pass phrase (its first line is empty)");
    passPhrase = std::move(read.line);
  } else if (!passPhrase && !job.settings.passPhraseProblem.empty()) {
    throw UsageError(sub + ": " + job.settings.passPhraseProblem);
  }
  if (!passPhrase)
    throw UsageError(sub + ": no pass phrase: give --pass-phrase-file F or set PassPhrase in the settings");
  try {
    firmware::EncryptFileTo(a.positional[0], *passPhrase);
  } catch (const fwm::Error& e) {
    throw fwm::Error(std::string(e.what()) + " (" + a.positional[0] + ")");
  }
  return EXIT_OK;
}

int CmdSign(Job&, const std::string& sub, const SubArgs& a) {
  const auto key = a.values.find("--key");
  if (key == a.values.end()) throw UsageError(sub + ": --key PRIVATE.pem is needed");
  try {
    firmware::SignBytes(key->second, {});  // a key that cannot sign is bad usage, not a failed job
  } catch (const fwm::Error& e) {
    throw UsageError(sub + ": " + e.what());
  }
  for (const std::string& file : a.positional) firmware::SignFile(key->second, file);
  return EXIT_OK;
}

int CmdCommands(Job& job, const std::string&, const SubArgs& a) {
  const std::vector<uint8_t> image = bootmon::ReadImageFile(a.positional[0]);
  const int32_t SecurBit = a.flags.count("--secure") ? 1 : 0;
  for (const std::string& cmd : bootmon::BuildFlashCommands(image, SecurBit)) job.out << cmd << '\n';
  return EXIT_OK;
}

void SaveOrFail(const Job& job, const params::DeviceParams& p) {
  std::string error;
  if (!params::SaveParameters(job.ParamsFile(), p, &error)) throw fwm::Error(error);
}

int CmdParams(Job& job, const std::string& sub, const SubArgs& a) {
  if (a.positional.empty()) {
    const params::DeviceParams p = params::LoadParameters(job.ParamsFile());
    for (const params::Field& f : params::FIELDS) job.out << f.key << '=' << p.*f.member << '\n';
    return EXIT_OK;
  }
  const std::string& verb = a.positional[0];
  if (verb == "clear") {
    ExpectPositional(sub + " clear", a, 1, 1, "");
    const fwm::UpdateLock lock(job.ParamsFile());
    params::DeviceParams p = params::LoadParameters(job.ParamsFile());
    params::ClearParameters(p);
    SaveOrFail(job, p);
    return EXIT_OK;
  }
  if (verb != "set") throw UsageError(sub + ": unknown action " + verb + " (set or clear)");
  if (a.positional.size() < 2) throw UsageError(sub + " set: missing KEY=VALUE");
  // From the read to the save: another writer's change to the other fields must not be lost.
  const fwm::UpdateLock lock(job.ParamsFile());
  params::DeviceParams p = params::LoadParameters(job.ParamsFile());
  std::ostringstream warnings;  // said once the values are taken
  const auto misuse = [&sub](const std::string& what) { return UsageError(sub + " set: " + what); };
  for (size_t i = 1; i < a.positional.size(); ++i) {
    const std::string& pair = a.positional[i];
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) throw misuse("expected KEY=VALUE, got " + pair);
    const std::string key = pair.substr(0, eq);
    const params::Field* field = params::FindField(key);
    if (field == nullptr)
      throw misuse("unknown key " + key + " (DeviceName, Manufacturer, VID, PID, FeedBack or FeedBack1)");
    std::string value = pair.substr(eq + 1);
    // Typing stops at the fields' limits.
    const bool cut = field->typingLimit > 0 && CutToField(value, field->typingLimit) != value;
    if (cut) value = CutToField(value, field->typingLimit);
    ExpectStorable(sub + " set", "the value of " + std::string(field->key), value);
    if (const std::optional<std::string> problem = params::IdProblem(field->key, value))
      throw UsageError(sub + " set: " + *problem);
    if (cut)
      warnings << "fwmanager: warning: " << sub << " set: " << field->key
               << " is longer than its field; stored \"" << fwm::OneLine(value) << "\"\n";
    p.*field->member = value;
  }
  SaveOrFail(job, p);
  job.err << warnings.str();
  return EXIT_OK;
}

size_t IndexArg(const std::string& sub, const std::string& text, size_t count) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw UsageError(sub + ": INDEX must be a row number from 0, got " + text);
  const size_t index = std::stoul(text);
  if (index >= count)
    throw UsageError(sub + ": no row " + text + " (the event has " + std::to_string(count) + " actions)");
  return index;
}

int CmdActions(Job& job, const std::string& sub, const SubArgs& a) {
  if (a.positional.empty()) throw UsageError(sub + ": missing list, add or delete");
  const std::string& verb = a.positional[0];
  const std::string name = sub + " " + verb;
  if (verb == "list") {
    ExpectPositional(name, a, 2, 2, "EVENT");
    if (a.pcmSwap || a.dsdSwap || a.fireEvents)
      throw UsageError(name + ": the option flags belong to add and delete");
    const std::string_view event = EventArg(name, a.positional[1]);
    for (const actions::Action& act : actions::LoadEvent(job.Store(), event))
      job.out << act.Address << '\t' << act.Register << '\t' << act.Value << '\t' << act.Description << '\n';
    return EXIT_OK;
  }
  if (verb == "add") {
    ExpectPositional(name, a, 5, 6, "EVENT ADDRESS REGISTER VALUE");
    const std::string_view event = EventArg(name, a.positional[1]);
    // The numbers are stored as the text of their value, the description as it is given.
    const char* numberNames[] = {"ADDRESS", "REGISTER", "VALUE"};
    for (size_t i = 0; i < 3; ++i)
      if (HasLineBreak(a.positional[2 + i]))
        throw UsageError(name + ": " + numberNames[i] + " holds a line break (CR or LF)");
    std::ostringstream warnings;
    for (size_t i = 0; i < 3; ++i) ByteArg(name, numberNames[i], a.positional[2 + i], warnings);
    const std::string description = a.positional.size() > 5 ? a.positional[5] : "";
    ExpectStorable(name, "DESCRIPTION", description);
    const std::string refusal = actions::AddAction(job.Store(), event, a.positional[2], a.positional[3],
                                                   a.positional[4], description, job.Flags(a));
    if (!refusal.empty()) throw fwm::Error(refusal);
    job.err << warnings.str();
    return EXIT_OK;
  }
  if (verb == "delete") {
    ExpectPositional(name, a, 3, size_t(-1), "EVENT INDEX...");
    const std::string_view event = EventArg(name, a.positional[1]);
    const size_t count = actions::LoadEvent(job.Store(), event).size();
    std::vector<size_t> rows;
    for (size_t i = 2; i < a.positional.size(); ++i) rows.push_back(IndexArg(name, a.positional[i], count));
    actions::DeleteActions(job.Store(), event, rows, job.Flags(a));
    return EXIT_OK;
  }
  throw UsageError(sub + ": unknown action " + verb + " (list, add or delete)");
}

int CmdConfigBlock(Job& job, const std::string&, const SubArgs& a) {
  const actions::ConfigBlock block = actions::BuildConfigBlock(job.Store(), job.Flags(a));
  const auto* bytes = reinterpret_cast<const char*>(block.data());
  auto it = a.values.find("-o");
  if (it == a.values.end() || it->second == "-") {
    job.out.write(bytes, std::streamsize(block.size()));
    job.out.flush();
    return EXIT_OK;
  }
  // Written aside and renamed: a full disk or a kill leaves the old file, never a cut one.
  if (const std::error_code ec = fwm::ReplaceFile(it->second, std::string_view(bytes, block.size())))
    throw fwm::Error("Cannot write " + it->second + ": " + ec.message());
  return EXIT_OK;
}

int CmdWriteConfig(Job& job, const std::string&, const SubArgs& a) {
  auto it = a.values.find("--filter");
  // The filter field's initial text, or what the field keeps of the typed text.
  const std::string filter = it != a.values.end()
                                 ? actions::FilterText(it->second)
                                 : actions::InitialFilter(job.settings.defaultVid, job.settings.defaultPid);
  const actions::UserFlags flags = job.Flags(a);
  std::unique_ptr<actions::AudioDevice> device = app::MakeAudioDevice(job.settings);
  const actions::WriteResult result = actions::WriteConfig(*device, filter, job.Store(), flags);
  // The status is the whole story: said once, on stdout, as the label shows it.
  job.out << result.status << '\n';
  return result.ok ? EXIT_OK : EXIT_FAILED;
}

bool AllDigits(const std::string& text, int (*is)(int)) {
  return std::all_of(text.begin(), text.end(), [is](unsigned char c) { return is(c) != 0; });
}

int CmdHistorySummary(Job& job, const std::string& sub, const SubArgs& a) {
  for (const char* other : {"--uid", "--last"})
    if (a.values.count(other)) throw UsageError(sub + ": --summary does not take " + other);
  if (a.flags.count("--csv")) throw UsageError(sub + ": --summary does not take --csv");
  std::string since;
  if (auto it = a.values.find("--since"); it != a.values.end()) {
    since = SinceTime(it->second);
    if (since.empty()) throw UsageError(sub + ": --since takes an ISO 8601 time, not " + it->second);
  }
  const std::vector<app::HistorySummaryRow> rows = app::SummarizeHistory(job.settings, since);
  job.out << HistorySummaryText(rows, a.flags.count("--json") > 0);
  job.out.flush();
  return EXIT_OK;
}

int CmdHistorySync(Job& job, const std::string& sub, const SubArgs& a) {
  if (a.values.size() + a.flags.size() > 1) throw UsageError(sub + ": --sync takes no other option");
  if (job.settings.historyUrl.empty()) {
    job.err << "fwmanager: nothing to sync: the history is no PostgreSQL server\n";
    return EXIT_OK;
  }
  const app::SpoolState state = app::SyncSpool(job.settings);
  if (state.waiting == 0) return EXIT_OK;
  job.err << "fwmanager: " << state.waiting << " records still wait for the server"
          << (state.cause.empty() ? std::string() : " (" + state.cause + ")") << '\n';
  return EXIT_FAILED;
}

int CmdHistory(Job& job, const std::string& sub, const SubArgs& a) {
  if (a.flags.count("--sync")) return CmdHistorySync(job, sub, a);
  if (a.flags.count("--summary")) return CmdHistorySummary(job, sub, a);
  if (a.values.count("--since")) throw UsageError(sub + ": --since goes with --summary");
  app::HistoryQuery query;
  if (auto it = a.values.find("--uid"); it != a.values.end()) {
    if (it->second.empty() || it->second.size() > 32 || !AllDigits(it->second, isxdigit))
      throw UsageError(sub + ": --uid takes the board's identifier in hex digits, not " + it->second);
    query.uid = it->second;
  }
  if (auto it = a.values.find("--last"); it != a.values.end()) {
    if (it->second.empty() || it->second.size() > 9 || !AllDigits(it->second, isdigit) ||
        std::stoul(it->second) == 0)
      throw UsageError(sub + ": --last takes a number of records from 1, not " + it->second);
    query.last = std::stoul(it->second);
  }
  const bool json = a.flags.count("--json") > 0, csv = a.flags.count("--csv") > 0;
  if (json && csv) throw UsageError(sub + ": --json and --csv exclude each other");
  const HistoryFormat format = json ? HistoryFormat::Json : csv ? HistoryFormat::Csv : HistoryFormat::Table;
  PrintHistory(job.settings, query, format, job.out);
  return EXIT_OK;
}

struct Subcommand {
  const char* name;
  SubOptions accepts;
  size_t minArgs, maxArgs;
  const char* argNames;
  Handler run;
};

const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> table = {
      {"versions", {}, 0, 0, "", CmdVersions},
      {"flash-cpu",
       {{"--version", "--pace"}, {"--all-boards", "--verify", "--json"}, false, {"--port"}},
       0,
       0,
       "",
       CmdFlashCpu},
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
       CmdStation},
      {"encrypt", {{"--pass-phrase-file"}, {}, false, {}}, 1, 1, "FILE", CmdEncrypt},
      {"commands", {{}, {"--secure"}, false, {}}, 1, 1, "FILE", CmdCommands},
      {"sign", {{"--key"}, {}, false, {}}, 1, size_t(-1), "FILE", CmdSign},
      {"params", {}, 0, size_t(-1), "", CmdParams},
      {"actions", {{}, {}, true, {}}, 0, size_t(-1), "", CmdActions},
      {"config-block", {{"-o"}, {}, true, {}}, 0, 0, "", CmdConfigBlock},
      {"write-config", {{"--filter"}, {}, true, {}}, 0, 0, "", CmdWriteConfig},
      {"history",
       {{"--uid", "--last", "--since"}, {"--json", "--csv", "--summary", "--sync"}, false, {}},
       0,
       0,
       "",
       CmdHistory},
      {"paths", {}, 0, 0, "", nullptr},   // answered before the settings are read
      {"doctor", {}, 0, 0, "", nullptr},  // reads the settings itself: a bad file is a finding
  };
  return table;
}

// Whether the subcommand may write params.ini or tessel.ini.
bool SavesData(const std::string& sub, const SubArgs& a) {
  if (sub == "flash-cpu" || sub == "station") return true;
  return (sub == "params" || sub == "actions") && !a.positional.empty() && a.positional[0] != "list";
}

// Prints the three paths even when the settings cannot be read: that is when they are needed.
int PrintPaths(const app::RunPaths& paths, std::ostream& out, std::ostream& err) {
  app::Settings settings;
  try {
    settings = app::LoadSettings(paths.settings.path, paths.settingsExplicit);
  } catch (const app::SettingsError& e) {
    const app::Settings defaults;
    out << app::PathsReport(
        paths, app::Located{app::UserStateHome() / app::APP_FOLDER / "fwmanager.log", "the default"},
        app::LocateHistory(defaults));
    err << "fwmanager: " << e.what() << '\n';
    return EXIT_USAGE;
  }
  out << app::PathsReport(paths, app::LocateLogFile(settings), app::LocateHistory(settings))
      << app::SpoolReport(settings);
  return EXIT_OK;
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

std::string UsageText() {
  return USAGE + app::SearchOrderText();
}

CliArgs ParseArgs(const std::vector<std::string>& args) {
  CliArgs out;
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyPositional) {
      out.command.push_back(arg);
      continue;
    }
    auto [name, value] = SplitOption(arg);
    if (name == "--settings" || name == "--data-dir") {
      if (!value) {
        if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
        value = args[++i];
      }
      if (value->empty()) throw UsageError(name + " needs a value");
      (name == "--settings" ? out.settingsFile : out.dataDir) = std::filesystem::path(*value);
    } else if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--") {
      // Keeps file names that begin with "-" away from the option parsers; the subcommand's
      // parser sees the "--" too.
      if (out.command.empty()) throw UsageError("missing subcommand before --");
      out.command.push_back(arg);
      onlyPositional = true;
    } else if (out.command.empty()) {
      if (arg == "--version") {
        out.version = true;
      } else if (LooksLikeOption(arg)) {
        throw UsageError("unknown option " + arg);
      } else {
        out.command.push_back(arg);
      }
    } else {
      out.command.push_back(arg);
    }
  }
  return out;
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const CliContext& ctx) {
  try {
    const CliArgs a = ParseArgs(args);
    if (a.help) {
      out << UsageText();
      return EXIT_OK;
    }
    if (a.version) {
      out << VersionText() << '\n';
      return EXIT_OK;
    }
    if (a.command.empty()) throw UsageError("no subcommand (run without arguments to open the window)");

    const std::string& sub = a.command.front();
    const auto& table = Subcommands();
    auto it = std::find_if(table.begin(), table.end(), [&](const Subcommand& s) { return sub == s.name; });
    if (it == table.end()) throw UsageError("unknown subcommand " + sub);
    const SubArgs subArgs = ParseSub(sub, {a.command.begin() + 1, a.command.end()}, it->accepts);
    ExpectPositional(sub, subArgs, it->minArgs, it->maxArgs, it->argNames);

    const std::filesystem::path exeDir = ctx.exeDir.empty() ? app::ExecutableDir() : ctx.exeDir;
    const app::RunPaths paths = app::LocatePaths(a.settingsFile, a.dataDir, exeDir);
    if (sub == "paths") return PrintPaths(paths, out, err);
    if (sub == "doctor") return RunDoctor(paths, ctx, out);
    app::Settings settings = app::LoadSettings(paths.settings.path, paths.settingsExplicit);
    for (const std::string& w : settings.warnings) err << "fwmanager: " << w << '\n';
    if (paths.privateDataDir && SavesData(sub, subArgs)) app::EnsurePrivateDir(paths.dataDir.path);
    CliContext logged = ctx;
    std::unique_ptr<fwm::FileLogSink> logFile;
    if (!logged.logFile) {
      logFile = app::OpenLogFile(settings, sub, err);
      logged.logFile = logFile.get();
    }
    Job job{logged, std::move(settings), paths.dataDir.path, out, err};
    return it->run(job, sub, subArgs);
  } catch (const UsageError& e) {
    err << "fwmanager: " << fwm::OneLine(e.what()) << " (try fwmanager --help)\n";
    return EXIT_USAGE;
  } catch (const app::SettingsError& e) {
    err << "fwmanager: " << fwm::OneLine(e.what()) << '\n';
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    err << "fwmanager: " << fwm::OneLine(e.what()) << '\n';
    return EXIT_FAILED;
  }
}

}  // namespace cli
