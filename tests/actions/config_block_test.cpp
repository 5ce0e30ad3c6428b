/*
 * Checks the byte layout of the 1024-byte block that is built from a settings store and three user
 * flags. A typical test writes store text, builds the block and compares it with offsets worked
 * out by hand: 64 bytes for an event's row, sixteen 4-byte slots in a row, and value, zero,
 * register, address in a slot. The option words share the last row with the OnVolumeChange
 * actions, so one must win over the other. The later tests feed texts that must stop the build
 * with an error.
 */
#include "actions/config_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/error.h"
#include "store_files.h"

namespace actions {
namespace {

using actions_test::Crlf;

// A section with the given actions as p0, p1, ... (address, register, value).
std::string Section(const std::string& event, const std::vector<std::array<std::string, 3>>& rows) {
  // The keys count from p0 without gaps, so a case that needs a missing key spells out its store
  // with Crlf instead. The texts go in unchanged, which lets a case pass malformed numbers.
  std::string text = "[" + event + "]\r\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string p = "p" + std::to_string(i) + "_";
    text += p + "Address=" + rows[i][0] + "\r\n";
    text += p + "Register=" + rows[i][1] + "\r\n";
    text += p + "Value=" + rows[i][2] + "\r\n";
    text += p + "Description=action " + std::to_string(i) + "\r\n";
  }
  return text;
}

class BlockTest : public actions_test::TempStore {
 protected:
  ConfigBlock Build(const UserFlags& flags = {}) const { return BuildConfigBlock(store_, flags); }
};

// The bytes of the block outside [from, from + expected.size()) must all be zero.
void ExpectOnly(const ConfigBlock& block, size_t from, std::vector<uint8_t> expected) {
  // An empty expected leaves the range empty and so asks for zeros throughout, whatever from is.
  // ASSERT_EQ leaves only this helper at the first wrong byte; the calling test goes on.
  for (size_t i = 0; i < block.size(); ++i) {
    const uint8_t want = (i >= from && i < from + expected.size()) ? expected[i - from] : 0;
    ASSERT_EQ(block[i], want) << "byte " << i;
  }
}

TEST_F(BlockTest, NoStoreAndNoFlagsGiveZeros) {
  ExpectOnly(Build(), 0, {});
}

TEST_F(BlockTest, StaleBytesAreCleared) {
  ConfigBlock block;
  // With no actions to store, all 1024 bytes must still be overwritten, not just the slots in use.
  block.fill(0xAA);
  CollectI2CActions(store_, block);
  ExpectOnly(block, 0, {});
}

struct ByteCase {
  const char* name;
  std::string store;
  size_t from;
  std::vector<uint8_t> bytes;
};

class BlockBytesTest : public BlockTest, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(BlockBytesTest, Layout) {
  Write(GetParam().store);
  ExpectOnly(Build(), GetParam().from, GetParam().bytes);
}

// Offsets are row * 64 + slot * 4: the second On384Set action sits at 4 * 64 + 4 = 260, and OnMute
// starts at 14 * 64 = 896. In HandTexts "$34" is hex, "18" is decimal (0x12) and "-1" keeps its
// low byte, 0xFF. A missing p0 ends the list, so p1 is not picked up, whereas an address that is
// present but 0 still counts as an action.
INSTANTIATE_TEST_SUITE_P(
    Stores, BlockBytesTest,
    ::testing::Values(
        ByteCase{"OnResetFirstWord", Section("OnReset", {{"0x20", "0x1", "0xFF"}}), 0, {0xFF, 0, 0x01, 0x20}},
        ByteCase{"SecondActionOf384Set",
                 Section("On384Set", {{"0x0", "0x0", "0x0"}, {"0x20", "0x1", "0xFF"}}),
                 260,
                 {0xFF, 0, 0x01, 0x20}},
        ByteCase{"ValueKeepsLowByte", Section("OnMute", {{"0x20", "0x1", "0x1FF"}}), 896, {0xFF, 0, 1, 0x20}},
        ByteCase{"HandTexts", Section("OnMute", {{"$34", "18", "-1"}}), 896, {0xFF, 0, 0x12, 0x34}},
        ByteCase{"MissingP0GivesZeroRow",
                 Crlf({"[OnReset]", "p1_Address=0x20", "p1_Register=0x1", "p1_Value=0xFF"}),
                 0,
                 {}},
        ByteCase{"AddressZeroStillTakesItsSlot",
                 Section("OnRateChange", {{"0x0", "0x5", "0x6"}, {"0x21", "0x7", "0x8"}}),
                 192,
                 {0x06, 0, 0x05, 0x00, 0x08, 0, 0x07, 0x21}},
        ByteCase{
            "SectionNamesAreCaseBlind", Section("onmodulesElect", {{"0x1", "0x2", "0x3"}}), 64, {3, 0, 2, 1}},
        ByteCase{"UnknownSectionsIgnored", Section("OnNothing", {{"0x1", "0x2", "0x3"}}), 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockTest, EveryEventHasItsOwnRow) {
  std::string text;
  for (size_t r = 0; r < EVENT_NAMES.size(); ++r) {
    // The address r + 1 is nonzero and different for each event, so a swapped or missing row shows
    // in byte 3 of its first slot.
    text += Section(std::string(EVENT_NAMES[r]), {{std::to_string(r + 1), "0x0", "0x0"}});
  }
  Write(text);
  const ConfigBlock block = Build();
  for (size_t r = 0; r < EVENT_NAMES.size(); ++r) {
    EXPECT_EQ(block[r * 64 + 3], r + 1) << EVENT_NAMES[r];
  }
}

TEST_F(BlockTest, VolumeChangeOptionWordsWinOverActions) {
  std::vector<std::array<std::string, 3>> rows;
  rows.reserve(14);
  for (int i = 0; i < 14; ++i) rows.push_back({std::to_string(0x40 + i), std::to_string(i), "0x77"});
  Write(Section("OnVolumeChange", rows));

  ConfigBlock block = Build({true, false, true});
  BlockOptions words(block);
  for (size_t i = 0; i < 16; ++i) {
    uint32_t want = 0;
    // The 14 actions would fill slots 0 to 13, but 10 to 12 belong to the option words, so slot 11
    // is 0 (flag off) and not 0x4B0B0077. Slot 13 lies past them and keeps its action, 0x4D0D0077.
    if (i < 10 || i == 13) want = (0x40u + i) << 24 | i << 16 | 0x77;
    if (i == UO_PCM_CHANNELS || i == UO_EVENT_MODE) want = 1;
    EXPECT_EQ(words.Word(USER_OPTIONS, i), want) << "slot " << i;
  }
}

TEST_F(BlockTest, OptionWordsBytes) {
  const ConfigBlock block = Build({true, false, true});
  ExpectOnly(block, 1000, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  ExpectOnly(Build({false, true, false}), 1004, {1, 0, 0, 0});
}

TEST_F(BlockTest, CollectUserOptionsTouchesOnlyTheOptionWords) {
  ConfigBlock block;
  block.fill(0x5A);
  BlockOptions view(block);
  CollectUserOptions(view, {false, true, false});
  for (size_t i = 0; i < block.size(); ++i) {
    uint8_t want = 0x5A;
    // Slots 10 to 12 of row 15 start at 960 + 40 = 1000. A flag that is off must write a zero
    // word, not leave the 0x5A bytes.
    if (i >= 1000 && i < 1012) want = (i == 1004) ? 1 : 0;
    ASSERT_EQ(block[i], want) << "byte " << i;
  }
}

TEST(UserOptionsView, WordsAreLittleEndianOverTheSameBytes) {
  ConfigBlock block{};
  BlockOptions view(block);
  view.SetWord(2, 3, 0x11223344);
  EXPECT_EQ(block[2 * 64 + 12], 0x44);
  EXPECT_EQ(block[2 * 64 + 15], 0x11);
  // Byte 141 holds bits 8 to 15 of the word, so 0x33 turns into 0xEE; a view working on a copy
  // would miss it.
  block[2 * 64 + 13] = 0xEE;
  EXPECT_EQ(view.Word(2, 3), 0x1122EE44u);
  EXPECT_THROW(view.Word(16, 0), std::out_of_range);
  EXPECT_THROW(view.SetWord(0, 16, 1), std::out_of_range);
}

struct BadStoreCase {
  const char* name;
  std::string store;
};

class BadStoreTest : public BlockTest, public ::testing::WithParamInterface<BadStoreCase> {};

TEST_P(BadStoreTest, FailsWithTheNumberTextError) {
  Write(GetParam().store);
  try {
    Build();
    FAIL() << "no error";
  } catch (const fwm::Error& e) {
    EXPECT_STREQ(e.what(), "Please insert a valid Hex Value");
  }
}

// Hex needs its prefix, so a bare "FF" fails, as does a space inside a number. Once an action has
// an address, a missing value is an error too and is not read as 0.
INSTANTIATE_TEST_SUITE_P(
    Stores, BadStoreTest,
    ::testing::Values(BadStoreCase{"BadValue", Section("OnVolumeChange", {{"0x1", "0x2", "zz"}})},
                      BadStoreCase{"BadRegister", Section("OnReset", {{"0x1", "FF", "0x2"}})},
                      BadStoreCase{"BadAddress", Section("On44Set", {{"0x1 0", "0x2", "0x3"}})},
                      BadStoreCase{"MissingValue", Crlf({"[OnMute]", "p0_Address=0x20", "p0_Register=0x1"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockTest, SeventeenActionsNameTheEvent) {
  std::vector<std::array<std::string, 3>> rows(17, {"0x1", "0x2", "0x3"});
  Write(Section("On88Set", rows));
  try {
    Build();
    FAIL() << "no error";
  } catch (const fwm::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("On88Set"));
  }
  // Sixteen actions are the most a row holds: the last address lands at 9 * 64 + 63 = 639, and
  // byte 640, the next row, must stay 0.
  rows.pop_back();
  Write(Section("On88Set", rows));
  const ConfigBlock block = Build();
  EXPECT_EQ(block[9 * 64 + 63], 0x1);
  EXPECT_EQ(block[size_t{10} * 64], 0);
}

}  // namespace
}  // namespace actions
