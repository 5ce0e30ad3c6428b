// "Write Flash" against the simulated module's audio device.
#include <gtest/gtest.h>

#include "actions/config_block.h"
#include "actions/config_writer.h"
#include "common/error.h"
#include "sim/sim_audio_device.h"
#include "store_files.h"

namespace actions {
namespace {

using actions_test::Crlf;

class SimWriterTest : public actions_test::TempStore {
 protected:
  sim::SimAudioDevice sim;  // the module's default ids
  const std::string filter = InitialFilter(0x1209, 0x0001);
};

TEST_F(SimWriterTest, DeviceReceivesTheBlockAsBuilt) {
  Write(Crlf({"[OnVolumeChange]", "p0_Address=0x4A", "p0_Register=0x10", "p0_Value=$80", "[On44Set]",
              "p0_Address=0x20", "p0_Register=0x1", "p0_Value=0x1FF"}));
  const UserFlags flags{false, true, true};

  const WriteResult result = WriteConfig(sim, filter, store_, flags);

  EXPECT_EQ(result.status, "Flash updated!");
  EXPECT_TRUE(result.ok);
  const ConfigBlock expected = BuildConfigBlock(store_, flags);
  ASSERT_EQ(sim.Blocks().size(), 1u);
  EXPECT_EQ(sim.Blocks()[0], std::vector<uint8_t>(expected.begin(), expected.end()));
  // The expected block comes from the same builder, so these fixed offsets check the layout
  // independently: 960 is the value byte of row 15 (OnVolumeChange), and 704 + 3 is the address
  // byte of row 11 (On44Set).
  EXPECT_EQ(sim.Blocks()[0][960], 0x80);
  EXPECT_EQ(sim.Blocks()[0][704 + 3], 0x20);
  EXPECT_EQ(sim.OpenCount(), 1u);
  EXPECT_EQ(sim.OpenNow(), 0u);
}

// The stored "zz" would throw if it were parsed, so getting a status back shows that the device is
// looked up before the store is read. An empty filter matches nothing, not everything.
TEST_F(SimWriterTest, OtherIdsAreNotFoundEvenWithABadStore) {
  Write(Crlf({"[OnReset]", "p0_Address=0x20", "p0_Register=0x1", "p0_Value=zz"}));
  EXPECT_EQ(WriteConfig(sim, "vid_1209&pid_0002", store_, {}).status, "Audio Device Not Found!");
  EXPECT_EQ(WriteConfig(sim, "", store_, {}).status, "Audio Device Not Found!");
  EXPECT_EQ(sim.OpenCount(), 0u);
  EXPECT_TRUE(sim.Blocks().empty());
}

// Here the device does open, so the bad text is met while it is held, and the exception must not
// leave it open.
TEST_F(SimWriterTest, BadStoredTextClosesTheDevice) {
  Write(Crlf({"[OnReset]", "p0_Address=0x20", "p0_Register=0x1", "p0_Value=zz"}));
  EXPECT_THROW(WriteConfig(sim, filter, store_, {}), fwm::Error);
  EXPECT_EQ(sim.OpenCount(), 1u);
  EXPECT_EQ(sim.OpenNow(), 0u);
  EXPECT_TRUE(sim.Blocks().empty());
}

TEST_F(SimWriterTest, ShortWriteIsReported) {
  // The shortening applies to one write only, which the second WriteConfig below relies on.
  sim.ShortenNextWrite(1000);
  const WriteResult result = WriteConfig(sim, filter, store_, {true, true, true});
  EXPECT_EQ(result.status, "Write failed: 1000 of 1024 bytes sent");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(sim.OpenNow(), 0u);
  // The next write goes through whole again.
  EXPECT_EQ(WriteConfig(sim, filter, store_, {}).status, "Flash updated!");
}

}  // namespace
}  // namespace actions
