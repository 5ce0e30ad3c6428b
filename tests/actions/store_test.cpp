/*
 * Checks how action rows and option flags are kept in an INI store, using a real file in a fresh
 * folder for each fixture test. A typical test writes the store by hand, loads an event's rows,
 * updates them, then compares both the caller's list and the exact bytes of the file. The two must
 * move together: a successful update changes list and file in one call and saves the flags with
 * them, while a refused one leaves both as they were. The last tests cover helpers that work on
 * values alone, matching rows and merging flags when the store has changed since it was loaded.
 */
#include "actions/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "store_files.h"

namespace actions {
namespace {

using actions_test::Crlf;
using ::testing::ElementsAre;

// The store file does not exist until a test writes it. The parameterised fixtures below build on
// this class.
class StoreTest : public actions_test::TempStore {};

// Value-initialised, so a rewrite that is given these flags writes 0 for all three options.
const UserFlags NO_FLAGS{};

TEST_F(StoreTest, FirstAddCreatesTheEventAndTheOptions) {
  std::vector<Action> rows;
  // An empty return text means success. The typed numbers are normalised on the way in, "3" to
  // "0x3", and the same call appends the new row to the caller's list.
  EXPECT_EQ(AddAction(store_, "OnMute", rows, "0x20", "3", "0", "amplifier mute", {false, false, true}), "");

  EXPECT_THAT(rows, ElementsAre(Action{"0x20", "0x3", "0x0", "amplifier mute"}));
  EXPECT_EQ(Read(), Crlf({"[OnMute]", "p0_Address=0x20", "p0_Register=0x3", "p0_Value=0x0",
                          "p0_Description=amplifier mute", "", "[USER_OPTIONS]", "PCM_CHANNELS_SWAP=0",
                          "DSD_CHANNELS_SWAP=0", "EVENT_MODE=1"}));
}

// The rewritten event is erased and appended, so [OnReset] goes from first to last. [USER_OPTIONS]
// is not erased: its values change in place, here DSD_CHANNELS_SWAP from 1 to 0.
TEST_F(StoreTest, RewrittenSectionMovesToTheEndAndHandTextsStay) {
  // Hand-made: "$20" and the mixed-case key must go back exactly as they were.
  Write(
      "[OnReset]\n"
      "p0_Address=$20\n"
      "p0_Register=1\n"
      "p0_value= 0x7 \n"
      "p0_Description=\"codec reset\"\n"
      "[USER_OPTIONS]\n"
      "PCM_CHANNELS_SWAP=1\n"
      "DSD_CHANNELS_SWAP=1\n"
      "EVENT_MODE=0\n"
      "[OnMute]\n"
      "p0_Address=0x30\n"
      "p0_Register=0x0\n"
      "p0_Value=0x0\n"
      "p0_Description=\n");

  // Loading matches keys without regard to case and strips outer blanks and quotes, but does not
  // normalise numbers: "$20" stays "$20".
  std::vector<Action> rows = LoadEvent(store_, "OnReset");
  ASSERT_THAT(rows, ElementsAre(Action{"$20", "1", "0x7", "codec reset"}));
  EXPECT_EQ(AddAction(store_, "OnReset", rows, "0x21", "0x2", "0x3", "second", {true, false, false}), "");

  EXPECT_EQ(Read(), Crlf({"[USER_OPTIONS]",
                          "PCM_CHANNELS_SWAP=1",
                          "DSD_CHANNELS_SWAP=0",
                          "EVENT_MODE=0",
                          "",
                          "[OnMute]",
                          "p0_Address=0x30",
                          "p0_Register=0x0",
                          "p0_Value=0x0",
                          "p0_Description=",
                          "",
                          "[OnReset]",
                          "p0_Address=$20",
                          "p0_Register=1",
                          "p0_Value=0x7",
                          "p0_Description=codec reset",
                          "p1_Address=0x21",
                          "p1_Register=0x2",
                          "p1_Value=0x3",
                          "p1_Description=second"}));
}

// Found by fuzzing: bare CR line ends, and a quoted description whose text ends in NUL bytes.
// The rewrite writes each kept row as it was read, without quotes, so a re-read trims the NULs
// (codes 0 to 32 go from both ends) just as it trims blanks; the numbers and the rows that
// follow are untouched.
TEST_F(StoreTest, RewriteWritesKeptRowsAsTheyReadEvenWithControlBytesInsideQuotes) {
  using namespace std::string_literals;
  // Adjacent literals join before the suffix applies, so the one s makes the whole text a
  // std::string. As a plain literal it would be cut at its first NUL.
  Write(
      "[OnReset]\r"
      "p0_Address=0x20\rp0_Register=0x01\rp0_Value=0xFF\rp0_Description=first\r"
      "p1_Address= 0x21 \rp1_Register=2\rp1_Value=$3\r"
      "p1_Description= 'quoted; text\0\0' \r"s
      "p2_Address='0x22'\rp2_Register=0x4\rp2_Value=0x5\rp2_Description=\" padded \"\r");

  std::vector<Action> rows = LoadEvent(store_, "OnReset");
  ASSERT_THAT(rows, ElementsAre(Action{"0x20", "0x01", "0xFF", "first"},
                                Action{"0x21", "2", "$3", "quoted; text\0\0"s},
                                Action{"0x22", "0x4", "0x5", " padded "}));
  // Without row 0 the survivors move down one index, p1 to p0 and p2 to p1.
  const std::vector<size_t> first{0};
  DeleteActions(store_, "OnReset", rows, first, NO_FLAGS);

  EXPECT_EQ(Read(), Crlf({"[OnReset]", "p0_Address=0x21", "p0_Register=2", "p0_Value=$3",
                          "p0_Description=quoted; text\0\0"s, "p1_Address=0x22", "p1_Register=0x4",
                          "p1_Value=0x5", "p1_Description= padded ", "", "[USER_OPTIONS]",
                          "PCM_CHANNELS_SWAP=0", "DSD_CHANNELS_SWAP=0", "EVENT_MODE=0"}));
  EXPECT_THAT(LoadEvent(store_, "OnReset"),
              ElementsAre(Action{"0x21", "2", "$3", "quoted; text"}, Action{"0x22", "0x4", "0x5", "padded"}));
}

TEST_F(StoreTest, DeletingTheLastActionRemovesTheSection) {
  Write(Crlf({"[OnMute]", "p0_Address=0x20", "p0_Register=0x3", "p0_Value=0x0", "p0_Description=mute", "",
              "[OnReset]", "p0_Address=0x10", "p0_Register=0x1", "p0_Value=0x1", "p0_Description="}));

  // These are indices for the overload that takes no row list and works on the rows in the store.
  // With no row left the section header goes too.
  const std::vector<size_t> rows{0};
  DeleteActions(store_, "OnMute", rows, NO_FLAGS);

  EXPECT_EQ(Read(),
            Crlf({"[OnReset]", "p0_Address=0x10", "p0_Register=0x1", "p0_Value=0x1", "p0_Description=", "",
                  "[USER_OPTIONS]", "PCM_CHANNELS_SWAP=0", "DSD_CHANNELS_SWAP=0", "EVENT_MODE=0"}));
}

// Loading counts up from p0 and stops at the first index without an address. As p1 is missing, p2
// is not loaded, and a rewrite from the loaded rows loses it.
TEST_F(StoreTest, GapEndsTheListAndARewriteDropsWhatFollowsIt) {
  Write(Crlf({"[On48Set]", "p0_Address=0x1", "p0_Register=0x2", "p0_Value=0x3", "p0_Description=first",
              "p2_Address=0x7", "p2_Register=0x8", "p2_Value=0x9", "p2_Description=orphan"}));

  std::vector<Action> rows = LoadEvent(store_, "On48Set");
  ASSERT_THAT(rows, ElementsAre(Action{"0x1", "0x2", "0x3", "first"}));
  // Delete with nothing selected: nothing goes, but the section is rewritten and the flags saved.
  DeleteActions(store_, "On48Set", rows, {}, NO_FLAGS);

  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(Read(),
            Crlf({"[On48Set]", "p0_Address=0x1", "p0_Register=0x2", "p0_Value=0x3", "p0_Description=first",
                  "", "[USER_OPTIONS]", "PCM_CHANNELS_SWAP=0", "DSD_CHANNELS_SWAP=0", "EVENT_MODE=0"}));
}

// An address of blanks trims to nothing and ends the list just as a missing key does. Missing
// register, value and description do not end it; they load as empty texts. The lower-case event
// name still finds [OnMute].
TEST_F(StoreTest, BlankAddressEndsTheList) {
  Write(Crlf({"[OnMute]", "p0_Address=0x1", "p1_Address=   ", "p2_Address=0x3"}));
  EXPECT_THAT(LoadEvent(store_, "onmute"), ElementsAre(Action{"0x1", "", "", ""}));
}

// Reading must not create the file as a side effect.
TEST_F(StoreTest, MissingStoreReadsAsEmpty) {
  EXPECT_TRUE(LoadEvent(store_, "OnReset").empty());
  EXPECT_EQ(LoadFlags(store_), UserFlags{});
  EXPECT_FALSE(std::filesystem::exists(store_));
}

TEST_F(StoreTest, DeleteRemovesEveryGivenRowAndRenumbers) {
  std::vector<Action> rows;
  for (const char* address : {"0x0", "0x1", "0x2", "0x3", "0x4"}) {
    ASSERT_EQ(AddAction(store_, "OnDSDEnable", rows, address, "0", "0", "", NO_FLAGS), "");
  }
  // Indices refer to the list before the delete, in any order and with repeats. Erasing them one
  // at a time as given would take out 0x3, then 0x0, and then look for index 3 in a list of three
  // rows.
  const std::vector<size_t> doomed{3, 0, 3};
  DeleteActions(store_, "OnDSDEnable", rows, doomed, NO_FLAGS);

  EXPECT_THAT(rows, ElementsAre(Action{"0x1", "0x0", "0x0", ""}, Action{"0x2", "0x0", "0x0", ""},
                                Action{"0x4", "0x0", "0x0", ""}));
  // Reading back proves the renumbering, since a gap in the p indices would cut the loaded list
  // short.
  EXPECT_EQ(LoadEvent(store_, "OnDSDEnable"), rows);
}

// An empty event name is a quiet no-op: no exception, and no file created just to save the flags.
TEST_F(StoreTest, DeleteBeforeAnyEventIsChosenDoesNothing) {
  std::vector<Action> rows;
  DeleteActions(store_, "", rows, {}, NO_FLAGS);
  EXPECT_FALSE(std::filesystem::exists(store_));
}

TEST_F(StoreTest, DeleteOfARowPastTheEndChangesNothing) {
  const std::string before =
      Crlf({"[OnMute]", "p0_Address=0x20", "p0_Register=0x3", "p0_Value=0x0", "p0_Description="});
  Write(before);
  // Index 0 is valid and 1 is past the end. The bad one must stop the whole delete, so row 0 stays
  // as well.
  const std::vector<size_t> rows{0, 1};
  EXPECT_THROW(DeleteActions(store_, "OnMute", rows, NO_FLAGS), fwm::Error);
  EXPECT_EQ(Read(), before);
}

// An unknown event throws, unlike a full one, which comes back as a refusal text. Known names are
// accepted in any case and mapped to their canonical spelling.
TEST_F(StoreTest, UnknownEventIsRefused) {
  EXPECT_THROW(AddAction(store_, "OnNothing", "0x1", "0x1", "0x1", "", NO_FLAGS), fwm::Error);
  EXPECT_FALSE(std::filesystem::exists(store_));
  EXPECT_EQ(CanonicalEvent("onvolumechange"), "OnVolumeChange");
}

struct MakeCase {
  const char* name;
  const char *address, *reg, *value;
  Action expected;
};

class MakeActionTest : public ::testing::TestWithParam<MakeCase> {};

// Only the low byte of each number is kept, written as upper-case hex without leading zeros: 0x1FF
// gives 0xFF, and -0x10 wraps to ...F0 and gives 0xF0. The description passes through with its
// blanks.
TEST_P(MakeActionTest, StoresTheLowByteAsHex) {
  const MakeCase& c = GetParam();
  EXPECT_EQ(MakeAction(c.address, c.reg, c.value, "  desc  "), c.expected);
}

// The prefixes select the base: 0x, x and $ are hex, % is binary (%101 is 5) and & is octal (&777
// is 511, or 0x1FF, so 0xFF).
INSTANTIATE_TEST_SUITE_P(
    Texts, MakeActionTest,
    ::testing::Values(MakeCase{"Mixed", "0x20", "3", "0x1FF", {"0x20", "0x3", "0xFF", "  desc  "}},
                      MakeCase{"MinusOne", "$20", "x0a", "-1", {"0x20", "0xA", "0xFF", "  desc  "}},
                      MakeCase{"Zero", "0", "%101", "0", {"0x0", "0x5", "0x0", "  desc  "}},
                      MakeCase{"Wide", "0x12345678", "-0x10", "&777", {"0x78", "0xF0", "0xFF", "  desc  "}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  const char *address, *reg, *value;
};

// StoreTest already brings in ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class BadTextTest : public StoreTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadTextTest, ThrowsAndLeavesStoreAndListAlone) {
  const BadCase& c = GetParam();
  const std::string before =
      Crlf({"[OnReset]", "p0_Address=0x20", "p0_Register=0x3", "p0_Value=0x0", "p0_Description="});
  Write(before);
  std::vector<Action> rows = LoadEvent(store_, "OnReset");
  // A copy from before the call, to show that a failed add does not leave a half-made row in the
  // caller's list.
  const std::vector<Action> shown = rows;

  try {
    AddAction(store_, "OnReset", rows, c.address, c.reg, c.value, "d", NO_FLAGS);
    FAIL() << "no error";
  } catch (const fwm::Error& e) {
    EXPECT_STREQ(e.what(), "Please insert a valid Hex Value");
  }
  EXPECT_EQ(rows, shown);
  EXPECT_EQ(Read(), before);
}

// "FF" fails because hex needs a prefix, and "1 0" because of the inner blank. 0x100000000 needs
// 33 bits and is refused, although its low byte alone would be a valid 0.
INSTANTIATE_TEST_SUITE_P(Texts, BadTextTest,
                         ::testing::Values(BadCase{"EmptyAddress", "", "0x1", "0x1"},
                                           BadCase{"BadRegister", "0x20", "FF", "0x1"},
                                           BadCase{"BadValue", "0x20", "0x1", "1 0"},
                                           BadCase{"ValueTooWide", "0x20", "0x1", "0x100000000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// typed is what goes into the add; loaded is what a later read of the file returns.
struct DescriptionCase {
  const char* name;
  const char* typed;
  const char* loaded;
};

class DescriptionTest : public StoreTest, public ::testing::WithParamInterface<DescriptionCase> {};

// The caller's list keeps the description as typed, while the file applies its trimming and
// unquoting on the next read. The two can therefore differ until the event is loaded again: "
// padded\t" stays so in the list but loads as "padded".
TEST_P(DescriptionTest, LoadsBackByTheStoreRules) {
  std::vector<Action> rows;
  ASSERT_EQ(AddAction(store_, "OnMute", rows, "0x20", "0x1", "0x2", GetParam().typed, NO_FLAGS), "");
  EXPECT_EQ(rows.back().Description, GetParam().typed);
  const std::vector<Action> loaded = LoadEvent(store_, "OnMute");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].Description, GetParam().loaded);
}

// Only a matching outer pair of quotes is removed; a mixed pair or inner quotes stay. An equals
// sign or semicolon inside a value is plain text, even a leading semicolon.
INSTANTIATE_TEST_SUITE_P(Texts, DescriptionTest,
                         ::testing::Values(DescriptionCase{"Empty", "", ""},
                                           DescriptionCase{"InnerBlanks", "mute the amp", "mute the amp"},
                                           DescriptionCase{"OuterBlanks", "  padded\t", "padded"},
                                           DescriptionCase{"DoubleQuoted", "\"quoted text\"", "quoted text"},
                                           DescriptionCase{"SingleQuoted", "'single'", "single"},
                                           DescriptionCase{"MixedQuotes", "\"half'", "\"half'"},
                                           DescriptionCase{"InnerQuotes", "say \"hi\" now", "say \"hi\" now"},
                                           DescriptionCase{"Equals", "gain=0dB; a=b", "gain=0dB; a=b"},
                                           DescriptionCase{"SemicolonFirst", ";not a comment",
                                                           ";not a comment"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CapacityCase {
  const char* event;
  size_t capacity;
};

class CapacityTest : public StoreTest, public ::testing::WithParamInterface<CapacityCase> {};

// Fills an event to one short of its capacity, adds the last action that fits, then checks that
// the next is refused by both AddAction overloads with the same text.
TEST_P(CapacityTest, RefusesTheActionPastTheBlockSlots) {
  const CapacityCase& c = GetParam();
  EXPECT_EQ(EventCapacity(c.event), c.capacity);
  // Filled by hand: one add per action would rewrite the file hundreds of times.
  std::string full = "[" + std::string(c.event) + "]\r\n";
  // Stops one short, so a capacity of 16 writes p0 to p14. An address alone is enough for a row to
  // count, and i + 1 keeps the addresses distinct and not blank.
  for (size_t i = 0; i + 1 < c.capacity; ++i) {
    full += "p" + std::to_string(i) + "_Address=" + std::to_string(i + 1) + "\r\n";
  }
  Write(full);
  std::vector<Action> rows = LoadEvent(store_, c.event);
  ASSERT_EQ(AddAction(store_, c.event, rows, "0x7E", "0x1", "0x2", "the last slot", NO_FLAGS), "");
  ASSERT_EQ(rows.size(), c.capacity);
  const std::string before = Read();
  const std::vector<Action> shown = rows;

  // The flags differ from the stored ones on purpose: a refusal that still saved them would show
  // up in the comparison of the file below.
  const std::string refusal =
      AddAction(store_, c.event, rows, "0x7F", "0x1", "0x2", "one too many", {true, true, true});

  EXPECT_THAT(refusal, ::testing::HasSubstr(c.event));
  EXPECT_THAT(refusal, ::testing::HasSubstr(std::to_string(c.capacity)));
  EXPECT_EQ(rows, shown);
  EXPECT_EQ(Read(), before);
  // The store's own rows are checked too, as the command line uses them.
  EXPECT_EQ(AddAction(store_, c.event, "0x7F", "0x1", "0x2", "", NO_FLAGS), refusal);
  EXPECT_EQ(Read(), before);
}

INSTANTIATE_TEST_SUITE_P(Events, CapacityTest,
                         ::testing::Values(CapacityCase{"OnReset", 16}, CapacityCase{"OnMute", 16},
                                           CapacityCase{"OnVolumeChange", 10}),
                         [](const auto& info) { return std::string(info.param.event); });

struct FlagCase {
  const char* name;
  const char* text;
  bool set;
};

class FlagTest : public StoreTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagTest, SetWhenTheLowByteIsNonZero) {
  const FlagCase& c = GetParam();
  // Each key gets the text in turn, the other two the opposite answer, to catch swapped keys.
  const char* other = c.set ? "0" : "1";
  // The order must match the got array below, since both are read with the same index.
  const char* keys[] = {"PCM_CHANNELS_SWAP", "DSD_CHANNELS_SWAP", "EVENT_MODE"};
  for (int k = 0; k < 3; ++k) {
    std::string text = "[USER_OPTIONS]\r\n";
    for (int j = 0; j < 3; ++j) text += std::string(keys[j]) + "=" + (j == k ? c.text : other) + "\r\n";
    Write(text);
    const UserFlags f = LoadFlags(store_);
    const bool got[] = {f.pcmSwap, f.dsdSwap, f.fireEvents};
    for (int j = 0; j < 3; ++j) EXPECT_EQ(got[j], j == k ? c.set : !c.set) << keys[j] << " with " << keys[k];
  }
}

// Only the low byte decides: 256 is 0x100 and counts as unset, 257 is 0x101 and counts as set, and
// -1 ends in 0xFF. A text that is no number counts as unset.
INSTANTIATE_TEST_SUITE_P(Texts, FlagTest,
                         ::testing::Values(FlagCase{"One", "1", true}, FlagCase{"Zero", "0", false},
                                           FlagCase{"NotANumber", "x", false}, FlagCase{"Empty", "", false},
                                           FlagCase{"LowByteZero", "256", false},
                                           FlagCase{"LowByteOne", "257", true}, FlagCase{"Hex", "0x80", true},
                                           FlagCase{"Negative", "-1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no rows and no earlier section, the rewrite writes the options alone and no empty [OnReset]
// header.
TEST_F(StoreTest, FlagsRoundTripThroughARewrite) {
  const UserFlags flags{true, false, true};
  RewriteEvent(store_, "OnReset", {}, flags);
  EXPECT_EQ(LoadFlags(store_), flags);
  EXPECT_EQ(Read(), Crlf({"[USER_OPTIONS]", "PCM_CHANNELS_SWAP=1", "DSD_CHANNELS_SWAP=0", "EVENT_MODE=1"}));
}

// Where the rows a window chose (from the event as it read it) are in the event as read now.
struct LocateCase {
  const char* name;
  // shown is the event as the window read it, stored is the event as it is now.
  std::vector<Action> shown, stored;
  // chosen and gone are indices into shown, while found holds indices into stored.
  std::vector<size_t> chosen, found, gone;
};

// Equal rows are told apart by their occurrence: the second a in shown matches only the second a
// in stored. In SecondOfTwoEqualRowsGone, rows 2 and 0 are chosen but one a is left, so row 0 is
// found at stored index 1 and row 2 is gone. Results follow the order of chosen, with repeats
// dropped.
TEST(LocateRows, FindsEachChosenRowByContentAndOccurrence) {
  const Action a{"0x20", "0x1", "0x1", "a"}, b{"0x21", "0x2", "0x2", "b"}, c{"0x22", "0x3", "0x3", "c"};
  const LocateCase cases[] = {
      {"Unchanged", {a, b, c}, {a, b, c}, {2, 0}, {2, 0}, {}},
      {"RowAboveRemoved", {a, b, c}, {b, c}, {2}, {1}, {}},
      {"RowInsertedAbove", {a, b}, {c, a, b}, {1}, {2}, {}},
      {"ChosenRowGone", {a, b, c}, {a, c}, {1, 2}, {1}, {1}},
      {"ChosenRowEdited", {a, b}, {a, {"0x21", "0x2", "0x7", "b"}}, {1}, {}, {1}},
      {"SecondOfTwoEqualRows", {a, b, a}, {b, a, a}, {2}, {2}, {}},
      {"SecondOfTwoEqualRowsGone", {a, b, a}, {b, a}, {2, 0}, {1}, {2}},
      {"DuplicatesOnce", {a, b}, {a, b}, {1, 1, 1}, {1}, {}},
      {"NothingChosen", {a}, {}, {}, {}, {}},
  };
  for (const LocateCase& k : cases) {
    SCOPED_TRACE(k.name);
    const LocatedRows r = LocateRows(k.shown, k.stored, k.chosen);
    EXPECT_EQ(r.found, k.found);
    EXPECT_EQ(r.gone, k.gone);
  }
  // An index past the shown rows is a caller's error and throws; it is not reported as gone.
  const std::vector<Action> one{a};
  const std::vector<size_t> past{1};
  EXPECT_THROW(LocateRows(one, one, past), fwm::Error);
}

// Each flag is decided by itself: if shown differs from loaded the user's value wins, otherwise
// the stored one does. In the second case PCM is untouched and keeps the stored true, while DSD
// was switched on and becomes true.
TEST(MergeFlags, TakesTheFlagsChangedSinceLoadingAndTheOthersAsStored) {
  struct Case {
    UserFlags stored, loaded, shown, expected;
  };
  const Case cases[] = {
      {{true, false, false}, {false, false, false}, {false, false, false}, {true, false, false}},
      {{true, false, false}, {false, false, false}, {false, true, false}, {true, true, false}},
      {{false, false, true}, {false, false, false}, {false, false, false}, {false, false, true}},
      {{true, true, true}, {true, true, true}, {false, true, true}, {false, true, true}},
      {{false, false, false}, {true, false, false}, {false, false, false}, {false, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeFlags(c.stored, c.loaded, c.shown), c.expected);
}

}  // namespace
}  // namespace actions
