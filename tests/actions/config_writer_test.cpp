/*
 * Checks how a configuration block is delivered, using a device that records its calls and
 * requests, and how the text of the device filter is normalised. The write tests follow one order:
 * open the device by filter, build the block from the store, send it, close the device. Each
 * failure must cut that sequence at the right point, and a device that was opened must end up
 * closed. The filter tests cover lower-casing and the length limit.
 */
#include "actions/config_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "actions/config_block.h"
#include "common/error.h"
#include "store_files.h"
#include "support/capturing_audio.h"

namespace actions {
namespace {

using actions_test::Crlf;

using fwm_test::CapturingAudioDevice;
using fwm_test::ControlRequest;

class WriterTest : public actions_test::TempStore {
 protected:
  CapturingAudioDevice device{"vid_1209&pid_0001"};
};

// The block goes in one vendor request to the device, as config_request.h describes it.
TEST_F(WriterTest, DeliversTheBlockInOneVendorRequestAndClosesTheDevice) {
  Write(Crlf({"[OnReset]", "p0_Address=0x20", "p0_Register=0x1", "p0_Value=0xFF", "[USER_OPTIONS]",
              "PCM_CHANNELS_SWAP=0"}));
  // The flags given win over the store's: the check boxes as shown reach the device.
  const UserFlags flags{true, false, true};

  const WriteResult result = WriteConfig(device, "vid_1209&pid_0001", store_, flags);

  EXPECT_EQ(result.status, "Flash updated!");
  EXPECT_TRUE(result.ok);
  EXPECT_THAT(device.calls, ::testing::ElementsAre("open vid_1209&pid_0001", "send", "close"));
  const ConfigBlock expected = BuildConfigBlock(store_, flags);
  const ControlRequest request{0x40, 0x01, 0, 0, std::vector<uint8_t>(expected.begin(), expected.end()),
                               5000};
  EXPECT_THAT(device.requests, ::testing::ElementsAre(request));
  // An ASSERT, because the fixed offsets below index into this data and must not run past a
  // shorter request.
  ASSERT_EQ(device.requests[0].data.size(), 1024u);
  EXPECT_EQ(device.requests[0].data[3], 0x20);
  // Byte 1000 is the first option word, 15 * 64 + 10 * 4. The store holds 0 for it, so the 1 can
  // only come from the flags.
  EXPECT_EQ(device.requests[0].data[1000], 1);
  EXPECT_EQ(device.open, 0);
}

TEST_F(WriterTest, AbsentDeviceDoesNotReadTheStore) {
  Write(Crlf({"[OnReset]", "p0_Address=0x20", "p0_Register=0x1", "p0_Value=zz"}));

  const WriteResult result = WriteConfig(device, "vid_dead&pid_beef", store_, {});

  EXPECT_EQ(result.status, "Audio Device Not Found!");
  EXPECT_FALSE(result.ok);
  // A failed open is not followed by a close. The stored "zz" raises no error because the block is
  // not built until a device is open.
  EXPECT_THAT(device.calls, ::testing::ElementsAre("open vid_dead&pid_beef"));
}

TEST_F(WriterTest, EmptyFilterIsOpenedAsTyped) {
  EXPECT_EQ(WriteConfig(device, "", store_, {}).status, "Audio Device Not Found!");
  EXPECT_THAT(device.calls, ::testing::ElementsAre("open "));
}

TEST_F(WriterTest, BadStoredTextClosesTheDeviceAndSendsNothing) {
  Write(Crlf({"[OnMute]", "p0_Address=0x20", "p0_Register=0x1", "p0_Value=zz"}));
  try {
    WriteConfig(device, "vid_1209&pid_0001", store_, {});
    FAIL() << "no error";
  } catch (const fwm::Error& e) {
    EXPECT_STREQ(e.what(), "Please insert a valid Hex Value");
  }
  EXPECT_TRUE(device.requests.empty());
  // The close without a send shows that the block is built after opening and before any transfer,
  // so a bad store never sends a partial block.
  EXPECT_THAT(device.calls, ::testing::ElementsAre("open vid_1209&pid_0001", "close"));
  EXPECT_EQ(device.open, 0);
}

// A transfer that takes part of the block, or fails outright (libusb's negative codes),
// counts what the device took.
TEST_F(WriterTest, ShortOrFailedTransferIsAFailure) {
  struct Case {
    int answer;
    const char* status;
  };
  // The status shows the count of bytes taken, so the negative code -7 is reported as 0 bytes and
  // not as -7. Even 512 bytes, half the block, is a failure.
  for (const Case& c :
       {Case{512, "Write failed: 512 of 1024 bytes sent"}, Case{0, "Write failed: 0 of 1024 bytes sent"},
        Case{-7, "Write failed: 0 of 1024 bytes sent"}}) {
    device.answer = c.answer;
    const WriteResult result = WriteConfig(device, "vid_1209&pid_0001", store_, {});
    EXPECT_EQ(result.status, c.status) << c.answer;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(device.open, 0);
  }
}

TEST(Filter, InitialTextAndTyping) {
  EXPECT_EQ(InitialFilter(0x1209, 0x0001), "vid_1209&pid_0001");
  EXPECT_EQ(InitialFilter(0xABCD, 0xEF01), "vid_abcd&pid_ef01");
  // The limit is exactly one full filter: 4 + 4 + 1 + 4 + 4 = 17 characters. Longer text is cut
  // from the end, as the 21 characters typed below show.
  EXPECT_EQ(InitialFilter(0xABCD, 0xEF01).size(), FILTER_MAX_LENGTH);
  EXPECT_EQ(FilterText("VID_ABCD&PID_EF01"), "vid_abcd&pid_ef01");
  EXPECT_EQ(FilterText("vid_1209&pid_00019999"), "vid_1209&pid_0001");
  EXPECT_EQ(FilterText(""), "");
}

// Characters, not bytes, as the window's field counts them; only A to Z fold.
TEST(Filter, OtherScriptsAreKeptAndCountedByCharacter) {
  const std::string e = "\xC3\xA9";               // é, two bytes
  const std::string E = "\xC3\x89";               // É
  const std::string astral = "\xF0\x9D\x94\x98";  // beyond U+FFFF: two units in the field
  struct Case {
    std::string typed, kept;
  };
  // The limit of 17 counts UTF-16 units, not bytes: twenty two-byte letters are cut to 17, which
  // is 34 bytes. The accented capital stays as typed because only A to Z are lowered, and as the
  // 18th character it is dropped whole.
  const Case cases[] = {
      {"VID_" + E + "&PID", "vid_" + E + "&pid"},
      {std::string(17, 'A') + E, std::string(17, 'a')},
      {[&] {
         std::string t;
         for (int i = 0; i < 20; ++i) t += e;
         return t;
       }(),
       [&] {
         std::string t;
         for (int i = 0; i < 17; ++i) t += e;
         return t;
       }()},
      {[&] {
         std::string t;
         for (int i = 0; i < 9; ++i) t += astral;
         return t;
       }(),
       [&] {
         // Eight of these take 16 units. The ninth would need units 17 and 18, so it is left out
         // whole and one unit stays unused; the same happens after 16 x's below.
         std::string t;
         for (int i = 0; i < 8; ++i) t += astral;
         return t;
       }()},
      {std::string(16, 'x') + astral, std::string(16, 'x')},
      {std::string(16, 'x') + "\xFF\xFE", std::string(16, 'x') + "\xFF"},  // stray bytes count one each
      {std::string(16, 'x') + "\xE2\x82", std::string(16, 'x') + "\xE2"},  // so do the bytes of a cut one
  };
  for (const Case& c : cases) EXPECT_EQ(FilterText(c.typed), c.kept) << c.typed;
}

}  // namespace
}  // namespace actions
