#pragma once
// The action store tessel.ini: per audio event an ordered list of I2C register writes, plus
// the three device option flags in section USER_OPTIONS. The I2C page of the window and the
// `actions` subcommands are thin callers of the functions here.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ini {
class IniFile;
}

namespace actions {

inline constexpr const char* STORE_FILE_NAME = "tessel.ini";
inline constexpr const char* USER_OPTIONS_SECTION = "USER_OPTIONS";

// The sixteen events in list order; the order is also the row order of the configuration block.
inline constexpr std::array<std::string_view, 16> EVENT_NAMES = {
    "OnReset",     "OnModuleSelect", "OnModuleDeselect", "OnRateChange",  "On384Set", "On352Set",
    "On192Set",    "On176Set",       "On96Set",          "On88Set",       "On48Set",  "On44Set",
    "OnDSDEnable", "OnDSDDisable",   "OnMute",           "OnVolumeChange"};

// The block has 16 slots per event; OnVolumeChange loses slots 10 to 12 to the option words,
// so anything stored there would never reach the device.
inline constexpr size_t MAX_ACTIONS_PER_EVENT = 16;
inline constexpr size_t MAX_VOLUME_CHANGE_ACTIONS = 10;

// One action as the store and the action list hold it: Address, Register and Value are number
// texts, kept exactly as read ("$20" stays "$20"); Description is free text.
struct Action {
  std::string Address, Register, Value, Description;
  bool operator==(const Action&) const = default;
};

// The three device options: swap the PCM channels, swap the DSD channels, fire events.
struct UserFlags {
  bool pcmSwap = false;
  bool dsdSwap = false;
  bool fireEvents = false;
  bool operator==(const UserFlags&) const = default;
};

// Row of the event in the list (and in the block), matched case-blind; nothing for an unknown name.
std::optional<size_t> EventIndex(std::string_view event);
// The event's name as the list spells it; throws fwm::Error naming the text when unknown.
std::string_view CanonicalEvent(std::string_view event);
// How many actions the block carries for the event (16, or 10 for OnVolumeChange).
size_t EventCapacity(std::string_view event);

// The event's actions: p0_..., p1_..., stopping at the first empty (missing or blank) Address.
// A missing store reads as empty.
std::vector<Action> LoadEvent(const std::filesystem::path& store, std::string_view event);
// The same from a store already read (the configuration block reads all sixteen events).
std::vector<Action> LoadEvent(const ini::IniFile& file, std::string_view event);

// Erases the event's section, writes p<i>_Address/_Register/_Value/_Description for each
// action in order, then the three flags as "1"/"0". The rewritten section moves to the end of
// the file; no actions leaves no section. All of it is one rewrite of the file: it holds the
// old store or exactly what the single rewrites would have left, never anything between.
void RewriteEvent(const std::filesystem::path& store, std::string_view event, std::span<const Action> actions,
                  const UserFlags& flags);

// The three flags: each key read as an integer (default 0), set when its low 8 bits are non-zero.
UserFlags LoadFlags(const std::filesystem::path& store);

// The flags a writer that loaded `loaded` and now shows `shown` stores over `stored`, what the
// store holds at the write: the flags it changed since loading, the others as stored, so that
// a flag another process set meanwhile is not written back.
UserFlags MergeFlags(const UserFlags& stored, const UserFlags& loaded, const UserFlags& shown);

// Where the chosen rows of `shown` (an event's rows as read earlier) are in `stored` (the
// same event as read now): a row is the same row when its content is, and it is the same
// occurrence of that content (the second of two equal rows stays the second). A chosen row
// that `stored` no longer holds goes to `gone` instead. Both results in the chosen order,
// duplicates once; a row past the end of `shown` throws fwm::Error.
struct LocatedRows {
  std::vector<size_t> found;  // rows of `stored`
  std::vector<size_t> gone;   // rows of `shown`
};
LocatedRows LocateRows(std::span<const Action> shown, std::span<const Action> stored,
                       std::span<const size_t> chosen);

// An action from the four edit texts: HexToInt of address, register and value in that order,
// low 8 bits, stored as IntToHex; the description unchanged. The first bad text throws
// fwm::Error("Please insert a valid Hex Value").
Action MakeAction(std::string_view address, std::string_view reg, std::string_view value,
                  std::string_view description);

// Adding an action: makes the action (may throw, nothing changed; a description with CR or LF in
// it throws fwm::Error too), refuses it when the event is
// full (returns the refusal text for the status line; nothing changed), else appends it to `actions`
// (the rows the page shows) and rewrites the event. Returns "" when the action was added.
std::string AddAction(const std::filesystem::path& store, std::string_view event,
                      std::vector<Action>& actions, std::string_view address, std::string_view reg,
                      std::string_view value, std::string_view description, const UserFlags& flags);
// The same against the rows held in the store (the command line).
std::string AddAction(const std::filesystem::path& store, std::string_view event, std::string_view address,
                      std::string_view reg, std::string_view value, std::string_view description,
                      const UserFlags& flags);

// Deleting actions (the I2C page's delete button and Delete key): removes the given rows (0-based, any order,
// duplicates allowed) from `actions` and rewrites the event, also when `rows` is empty. An empty event name
// (no event chosen yet) does nothing. A row number past the end throws fwm::Error and nothing changes.
void DeleteActions(const std::filesystem::path& store, std::string_view event, std::vector<Action>& actions,
                   std::span<const size_t> rows, const UserFlags& flags);
// The same against the rows held in the store (the command line).
void DeleteActions(const std::filesystem::path& store, std::string_view event, std::span<const size_t> rows,
                   const UserFlags& flags);

}  // namespace actions
