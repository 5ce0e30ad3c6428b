// The action store on its way to the configuration block. Any store either builds a block
// or fails with a message; a built block holds each event's actions at their places and
// nothing elsewhere. Adding or deleting an action changes that event's list by exactly that
// action and leaves every other event as it was, whatever the texts given. The event's kept
// rows go back as they were read, without quotes, so they read back by the same rules again
// (a hand-quoted text loses its quotes and whatever blanks they held).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "actions/config_block.h"
#include "actions/store.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/numtext.h"
#include "ini/ini_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using actions::Action;
using actions::EVENT_NAMES;

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

// A field as the store reads it back: blanks around it trimmed, one pair of quotes dropped.
std::string AsRead(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// The event's rows as a re-read finds them once the rewrite has written each field as it was
// given, without quotes: every field read as above, and the list ends at the first row whose
// Address then reads empty (a hand-made '""' or "  " quoted Address, for one).
std::vector<Action> AsReadAfterRewrite(const std::vector<Action>& written) {
  std::vector<Action> read;
  for (const Action& a : written) {
    Action r{AsRead(a.Address), AsRead(a.Register), AsRead(a.Value), AsRead(a.Description)};
    if (r.Address.empty()) break;
    read.push_back(std::move(r));
  }
  return read;
}

uint32_t Word(const actions::ConfigBlock& block, size_t row, size_t column) {
  const size_t at = row * 64 + column * 4;
  return fwm::LoadLe32(block.data() + at);
}

bool IsOptionWord(size_t row, size_t column) {
  return row == actions::USER_OPTIONS && column >= actions::UO_PCM_CHANNELS &&
         column <= actions::UO_EVENT_MODE;
}

uint32_t Byte(const std::string& text) {
  return static_cast<uint32_t>(fwm::HexToInt(text)) & 0xFF;
}

void CheckBlock(const std::filesystem::path& store, const actions::UserFlags& flags) {
  actions::ConfigBlock block{};
  try {
    block = actions::BuildConfigBlock(store, flags);
  } catch (const fwm::Error&) {
    return;  // a bad number text or an overfull event, named in the message
  }
  for (size_t row = 0; row < EVENT_NAMES.size(); ++row) {
    const std::vector<Action> list = actions::LoadEvent(store, EVENT_NAMES[row]);
    FUZZ_CHECK(list.size() <= actions::MAX_ACTIONS_PER_EVENT);
    for (size_t col = 0; col < 16; ++col) {
      if (IsOptionWord(row, col)) continue;
      uint32_t want = 0;
      if (col < list.size())
        want = Byte(list[col].Address) << 24 | Byte(list[col].Register) << 16 | Byte(list[col].Value);
      FUZZ_CHECK(Word(block, row, col) == want);
    }
  }
  FUZZ_CHECK(Word(block, 15, actions::UO_PCM_CHANNELS) == (flags.pcmSwap ? 1u : 0u));
  FUZZ_CHECK(Word(block, 15, actions::UO_DSD_CHANNELS) == (flags.dsdSwap ? 1u : 0u));
  FUZZ_CHECK(Word(block, 15, actions::UO_EVENT_MODE) == (flags.fireEvents ? 1u : 0u));
}

std::vector<std::vector<Action>> AllEvents(const std::filesystem::path& store) {
  std::vector<std::vector<Action>> all;
  for (std::string_view event : EVENT_NAMES) all.push_back(actions::LoadEvent(store, event));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const actions::UserFlags flags{in.ConsumeBool(), in.ConsumeBool(), in.ConsumeBool()};
  const bool add = in.ConsumeBool();
  const size_t row = in.ConsumeIntegralInRange<size_t>(0, EVENT_NAMES.size() - 1);
  const size_t which = in.ConsumeIntegralInRange<size_t>(0, 20);
  const std::string address = in.ConsumeRandomLengthString(16);
  const std::string reg = in.ConsumeRandomLengthString(16);
  const std::string value = in.ConsumeRandomLengthString(16);
  const std::string description = in.ConsumeRandomLengthString(100);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::filesystem::path store = fuzz::ScratchDir() / "tessel.ini";
  fuzz::WriteFile(store, text);
  CheckBlock(store, flags);

  const std::string_view event = EVENT_NAMES[row];
  // A store that repeats the event's section is outside the rule: a rewrite erases only the
  // first occurrence, so the next one takes its place with its old rows, as the file format
  // has it.
  size_t occurrences = 0;
  for (const std::string& name : fuzz::HeaderNames(text)) occurrences += fuzz::SameName(name, event) ? 1 : 0;
  if (occurrences > 1) return 0;
  const std::vector<std::vector<Action>> before = AllEvents(store);
  std::vector<Action> expected = before[row];
  try {
    if (add) {
      if (!actions::AddAction(store, event, address, reg, value, description, flags).empty()) {
        FUZZ_CHECK(before[row].size() >= actions::EventCapacity(event));
        FUZZ_CHECK(AllEvents(store) == before);
        return 0;
      }
      expected.push_back(actions::MakeAction(address, reg, value, description));
    } else {
      const size_t rows[] = {which};
      actions::DeleteActions(store, event, rows, flags);
      FUZZ_CHECK(which < expected.size());
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(which));
    }
  } catch (const fwm::Error&) {
    // A bad number text, a row that is not there, a text the store refuses: nothing changed.
    FUZZ_CHECK(AllEvents(store) == before);
    return 0;
  } catch (const ini::IniError&) {
    FUZZ_CHECK(AllEvents(store) == before);
    return 0;
  }

  expected = AsReadAfterRewrite(expected);
  const std::vector<std::vector<Action>> after = AllEvents(store);
  for (size_t r = 0; r < EVENT_NAMES.size(); ++r) FUZZ_CHECK(after[r] == (r == row ? expected : before[r]));
  CheckBlock(store, flags);
  return 0;
}
