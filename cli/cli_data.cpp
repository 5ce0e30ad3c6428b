// The subcommands on the data folder's files and the audio device: params, actions,
// config-block, write-config.
#include <QString>
#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <sstream>
#include <system_error>

#include "actions/config_block.h"
#include "actions/config_writer.h"
#include "actions/store.h"
#include "app/device_factory.h"
#include "cli/subcommands.h"
#include "common/error.h"
#include "common/numtext.h"
#include "common/replace_file.h"
#include "common/update_lock.h"
#include "ini/ini_file.h"
#include "params/params.h"

namespace cli {

namespace {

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
    throw UsageError(where + ": " + fwm::BAD_HEX_MESSAGE + ": " + what + " " + fwm::MessageLine(text));
  }
  if (v < 0 || v > 0xFF)
    err << "fwmanager: warning: " << where << ": " << what << ' ' << text
        << " does not fit in a byte; stored " << fwm::IntToHex(v & 0xFF) << '\n';
  return v;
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

void SaveOrFail(const Job& job, const params::DeviceParams& p) {
  std::string error;
  if (!params::SaveParameters(job.ParamsFile(), p, &error)) throw fwm::Error(error);
}

}  // namespace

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
               << " is longer than its field; stored \"" << fwm::MessageLine(value) << "\"\n";
    p.*field->member = value;
  }
  SaveOrFail(job, p);
  job.err << warnings.str();
  return EXIT_OK;
}

namespace {

size_t IndexArg(const std::string& sub, const std::string& text, size_t count) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw UsageError(sub + ": INDEX must be a row number from 0, got " + text);
  const size_t index = std::stoul(text);
  if (index >= count)
    throw UsageError(sub + ": no row " + text + " (the event has " + std::to_string(count) + " actions)");
  return index;
}

}  // namespace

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

}  // namespace cli
