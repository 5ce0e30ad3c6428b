#include "actions/config_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "actions/config_block.h"
#include "common/error.h"
#include "store_files.h"

namespace actions {
namespace {

using actions_test::Crlf;

// An audio device that answers to one path, records every call in order, keeps the blocks it
// receives and can take fewer bytes than it is given.
class FakeDevice : public bootmon::DeviceAccess {
 public:
  explicit FakeDevice(std::string path) : path_(std::move(path)) {}

  std::optional<std::string> DetectDevice() override { return std::nullopt; }
  uint32_t OpenAudioUsb(const std::string& devicePath) override {
    calls.push_back("open " + devicePath);
    if (devicePath != path_) return bootmon::INVALID_HANDLE;
    ++open;
    return 0x1234;
  }
  size_t WriteUsbData(uint32_t handle, std::span<const uint8_t, bootmon::CONFIG_BLOCK_SIZE> block) override {
    calls.push_back("write " + std::to_string(handle));
    blocks.emplace_back(block.begin(), block.end());
    return takes.value_or(block.size());
  }
  void CloseHandle(uint32_t handle) override {
    calls.push_back("close " + std::to_string(handle));
    --open;
  }

  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> blocks;
  std::optional<size_t> takes;
  int open = 0;

 private:
  std::string path_;
};

const char* kPath = "\\\\?\\usb#vid_1209&pid_0001";

class WriterTest : public actions_test::TempStore {
 protected:
  FakeDevice device{kPath};
};

TEST_F(WriterTest, DeliversTheBlockAndClosesTheHandle) {
  Write(Crlf({"[OnReset]", "p0_Address=0x20", "p0_Register=0x1", "p0_Value=0xFF", "[USER_OPTIONS]",
              "PCM_CHANNELS_SWAP=0"}));
  // The flags given win over the store's: the check boxes as shown reach the device.
  const UserFlags flags{true, false, true};

  const WriteResult result = WriteConfig(device, "vid_1209&pid_0001", store_, flags);

  EXPECT_EQ(result.status, "Flash updated!");
  EXPECT_TRUE(result.ok);
  EXPECT_THAT(device.calls, ::testing::ElementsAre(std::string("open ") + kPath, "write 4660", "close 4660"));
  ASSERT_EQ(device.blocks.size(), 1u);
  const ConfigBlock expected = BuildConfigBlock(store_, flags);
  EXPECT_EQ(device.blocks[0], std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(device.blocks[0][3], 0x20);
  EXPECT_EQ(device.blocks[0][1000], 1);
  EXPECT_EQ(device.open, 0);
}

TEST_F(WriterTest, AbsentDeviceDoesNotReadTheStore) {
  Write(Crlf({"[OnReset]", "p0_Address=0x20", "p0_Register=0x1", "p0_Value=zz"}));

  const WriteResult result = WriteConfig(device, "vid_dead&pid_beef", store_, {});

  EXPECT_EQ(result.status, "Audio Device Not Found!");
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(device.calls, ::testing::ElementsAre("open \\\\?\\usb#vid_dead&pid_beef"));
}

TEST_F(WriterTest, EmptyFilterGivesTheBarePrefix) {
  EXPECT_EQ(WriteConfig(device, "", store_, {}).status, "Audio Device Not Found!");
  EXPECT_THAT(device.calls, ::testing::ElementsAre("open \\\\?\\usb#"));
}

TEST_F(WriterTest, BadStoredTextReleasesTheHandleAndSendsNothing) {
  Write(Crlf({"[OnMute]", "p0_Address=0x20", "p0_Register=0x1", "p0_Value=zz"}));
  try {
    WriteConfig(device, "vid_1209&pid_0001", store_, {});
    FAIL() << "no error";
  } catch (const fwm::Error& e) {
    EXPECT_STREQ(e.what(), "Please insert a valid Hex Value");
  }
  EXPECT_TRUE(device.blocks.empty());
  EXPECT_THAT(device.calls, ::testing::ElementsAre(std::string("open ") + kPath, "close 4660"));
  EXPECT_EQ(device.open, 0);
}

TEST_F(WriterTest, ShortWriteIsAFailure) {
  device.takes = 512;
  const WriteResult result = WriteConfig(device, "vid_1209&pid_0001", store_, {});
  EXPECT_EQ(result.status, "Write failed: 512 of 1024 bytes sent");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(device.open, 0);
}

TEST(Filter, InitialTextAndTyping) {
  EXPECT_EQ(InitialFilter(0x1209, 0x0001), "vid_1209&pid_0001");
  EXPECT_EQ(InitialFilter(0xABCD, 0xEF01), "vid_abcd&pid_ef01");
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
