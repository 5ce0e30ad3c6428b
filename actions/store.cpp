/*
 * Keeps the action list of each event and the device flags in an ini file, saving a change by
 * rewriting the event's whole section. Adding and deleting come in two forms: one works on rows
 * the caller already holds, the other takes the update lock, loads the rows from the store and
 * passes them to the first. Both end in RewriteEvent, which takes the lock again while the second
 * form still holds it, so the lock has to allow nesting. What gets saved is the list as passed in,
 * not a merge with the stored rows.
 */
#include "actions/store.h"

#include <algorithm>
#include <string>

#include "common/error.h"
#include "common/numtext.h"
#include "common/text.h"
#include "common/update_lock.h"
#include "ini/ini_file.h"

namespace actions {
namespace {

std::string Key(size_t i, const char* field) {
  return "p" + std::to_string(i) + "_" + field;
}

// The store keeps each number as the text of its low 8 bits, so the list never shows more than
// the device will get.
std::string ByteText(std::string_view text) {
  // Higher bits are dropped, not refused: 0x1FF is kept as the text of 0xFF.
  return fwm::IntToHex(fwm::HexToInt(text) & 0xFF);
}

}  // namespace

std::optional<size_t> EventIndex(std::string_view event) {
  for (size_t i = 0; i < EVENT_NAMES.size(); ++i) {
    if (fwm::AsciiEqualNoCase(EVENT_NAMES[i], event)) return i;
  }
  return std::nullopt;
}

std::string_view CanonicalEvent(std::string_view event) {
  auto index = EventIndex(event);
  if (!index) throw fwm::Error("Unknown event \"" + std::string(event) + "\"");
  // The view returned points into EVENT_NAMES, not into the caller's text, so it stays valid after
  // that text is gone.
  return EVENT_NAMES[*index];
}

size_t EventCapacity(std::string_view event) {
  // Comparing the canonical name gives the lower limit to any casing of the event.
  return CanonicalEvent(event) == "OnVolumeChange" ? MAX_VOLUME_CHANGE_ACTIONS : MAX_ACTIONS_PER_EVENT;
}

std::vector<Action> LoadEvent(const std::filesystem::path& store, std::string_view event) {
  return LoadEvent(ini::IniFile(store), event);
}

std::vector<Action> LoadEvent(const ini::IniFile& file, std::string_view event) {
  std::vector<Action> result;
  // No count is stored, so the first index without an Address ends the list. With p0 and p2
  // present but no p1, only p0 is returned.
  for (size_t i = 0;; ++i) {
    Action a{file.ReadString(event, Key(i, "Address"), ""), file.ReadString(event, Key(i, "Register"), ""),
             file.ReadString(event, Key(i, "Value"), ""), file.ReadString(event, Key(i, "Description"), "")};
    if (a.Address.empty()) break;
    result.push_back(std::move(a));
  }
  return result;
}

void RewriteEvent(const std::filesystem::path& store, std::string_view event, std::span<const Action> actions,
                  const UserFlags& flags) {
  // One rewrite for the whole change: a kill or a full disk leaves the old store or the new
  // one, never an event cut short. The lock keeps another writer's sections from being lost.
  const fwm::UpdateLock lock(store);
  ini::IniFile file(store, ini::IniFile::WriteMode::OnCommit);
  // Erasing first clears keys the new list no longer reaches: after shrinking from three actions
  // to two, an old p2 would otherwise be loaded again as a third.
  file.EraseSection(event);
  for (size_t i = 0; i < actions.size(); ++i) {
    file.WriteString(event, Key(i, "Address"), actions[i].Address);
    file.WriteString(event, Key(i, "Register"), actions[i].Register);
    file.WriteString(event, Key(i, "Value"), actions[i].Value);
    file.WriteString(event, Key(i, "Description"), actions[i].Description);
  }
  file.WriteString(USER_OPTIONS_SECTION, "PCM_CHANNELS_SWAP", flags.pcmSwap ? "1" : "0");
  file.WriteString(USER_OPTIONS_SECTION, "DSD_CHANNELS_SWAP", flags.dsdSwap ? "1" : "0");
  file.WriteString(USER_OPTIONS_SECTION, "EVENT_MODE", flags.fireEvents ? "1" : "0");
  file.Commit();
}

UserFlags LoadFlags(const std::filesystem::path& store) {
  const ini::IniFile file(store);
  // A stored 2 reads as on, but 256 reads as off because its low 8 bits are zero.
  auto flag = [&](const char* key) { return (file.ReadInteger(USER_OPTIONS_SECTION, key, 0) & 0xFF) != 0; };
  return UserFlags{flag("PCM_CHANNELS_SWAP"), flag("DSD_CHANNELS_SWAP"), flag("EVENT_MODE")};
}

UserFlags MergeFlags(const UserFlags& stored, const UserFlags& loaded, const UserFlags& shown) {
  // With a flag loaded off, shown off and stored on, the result is on, since this writer did not
  // touch it. Had it been shown on, the shown state would have been taken.
  auto pick = [&](bool UserFlags::*flag) { return shown.*flag != loaded.*flag ? shown.*flag : stored.*flag; };
  return {pick(&UserFlags::pcmSwap), pick(&UserFlags::dsdSwap), pick(&UserFlags::fireEvents)};
}

LocatedRows LocateRows(std::span<const Action> shown, std::span<const Action> stored,
                       std::span<const size_t> chosen) {
  LocatedRows result;
  std::vector<bool> seen(shown.size(), false);
  for (size_t row : chosen) {
    if (row >= shown.size())
      throw fwm::Error("There is no action " + std::to_string(row) + " (the list holds " +
                       std::to_string(shown.size()) + ")");
    if (seen[row]) continue;
    seen[row] = true;
    // The how-manieth row of this content the user chose, and that occurrence now.
    const auto occurrence = std::count(shown.begin(), shown.begin() + std::ptrdiff_t(row), shown[row]);
    // Counts down only on equal rows, because && skips the decrement for the others. For shown A,
    // B, A with row 2 chosen, one equal row comes before it, so left starts at 1; in stored A, A,
    // B the first A lowers it to 0 and the second, at index 1, is the match.
    std::ptrdiff_t left = occurrence;
    auto at = std::find_if(stored.begin(), stored.end(),
                           [&](const Action& a) { return a == shown[row] && left-- == 0; });
    if (at == stored.end()) {
      result.gone.push_back(row);
    } else {
      result.found.push_back(size_t(at - stored.begin()));
    }
  }
  return result;
}

Action MakeAction(std::string_view address, std::string_view reg, std::string_view value,
                  std::string_view description) {
  Action a;
  a.Address = ByteText(address);
  a.Register = ByteText(reg);
  a.Value = ByteText(value);
  a.Description = std::string(description);
  return a;
}

std::string AddAction(const std::filesystem::path& store, std::string_view event,
                      std::vector<Action>& actions, std::string_view address, std::string_view reg,
                      std::string_view value, std::string_view description, const UserFlags& flags) {
  const std::string_view name = CanonicalEvent(event);
  // Made ahead of the other checks, so a bad number is reported even when the event is already
  // full.
  Action action = MakeAction(address, reg, value, description);
  // It would write lines of its own into the store; refused before the row is shown.
  if (description.find_first_of("\r\n") != std::string_view::npos)
    throw fwm::Error("The description holds a line break (CR or LF)");
  const size_t capacity = EventCapacity(name);
  if (actions.size() >= capacity) {
    // The capacity is enough to tell the event here, as EventCapacity gives this limit to
    // OnVolumeChange alone.
    if (capacity == MAX_VOLUME_CHANGE_ACTIONS) {
      return std::string(name) + " holds at most " + std::to_string(capacity) +
             " actions (slots 10 to 12 carry the options)";
    }
    return std::string(name) + " holds at most " + std::to_string(capacity) + " actions";
  }
  actions.push_back(std::move(action));
  RewriteEvent(store, name, actions, flags);
  return {};
}

std::string AddAction(const std::filesystem::path& store, std::string_view event, std::string_view address,
                      std::string_view reg, std::string_view value, std::string_view description,
                      const UserFlags& flags) {
  // From the read to the rewrite: a row another process adds meanwhile must not be lost.
  const fwm::UpdateLock lock(store);
  // The capacity check in the call below therefore counts the rows the store holds now, under the
  // lock.
  std::vector<Action> rows = LoadEvent(store, CanonicalEvent(event));
  return AddAction(store, event, rows, address, reg, value, description, flags);
}

void DeleteActions(const std::filesystem::path& store, std::string_view event, std::vector<Action>& actions,
                   std::span<const size_t> rows, const UserFlags& flags) {
  // Has to come before CanonicalEvent, which would throw for an empty name.
  if (event.empty()) return;
  const std::string_view name = CanonicalEvent(event);
  // Rows are marked before anything moves, so each number keeps meaning its original position:
  // deleting 0 and 2 from A, B, C leaves B. Repeats merely set the same mark, and a bad number
  // throws while the list is still whole.
  std::vector<bool> doomed(actions.size(), false);
  for (size_t row : rows) {
    if (row >= actions.size()) {
      throw fwm::Error(std::string(name) + " has no action " + std::to_string(row) + " (it holds " +
                       std::to_string(actions.size()) + ")");
    }
    doomed[row] = true;
  }
  std::vector<Action> kept;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (!doomed[i]) kept.push_back(std::move(actions[i]));
  }
  actions = std::move(kept);
  // With no rows marked this still stores the flags.
  RewriteEvent(store, name, actions, flags);
}

void DeleteActions(const std::filesystem::path& store, std::string_view event, std::span<const size_t> rows,
                   const UserFlags& flags) {
  // Tested here as well, so that an empty name neither takes the lock nor reads the store.
  if (event.empty()) return;
  const fwm::UpdateLock lock(store);
  std::vector<Action> list = LoadEvent(store, CanonicalEvent(event));
  DeleteActions(store, event, list, rows, flags);
}

}  // namespace actions
