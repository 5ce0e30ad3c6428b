// The simulated chip's unique identifier: the mode STUI starts and SPUI stops, what a page
// sent in between does, and that every board has an identifier of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/sim_module.h"
#include "sim/sim_monitor.h"
#include "sim_terminal.h"

namespace {

using bootmon_test::CommitText;
using bootmon_test::WordText;
using sim::SimModule;
using sim::SimMonitor;

const std::string STUI = "W400E0804,5A00000E#";
const std::string SPUI = "W400E0804,5A00000F#";
const std::string FSR_READ = "w400E0808,#";
const std::string ID_READS = "w00080000,#w00080004,#w00080008,#w0008000C,#";
const SimMonitor::UniqueId ID = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF01};

std::string Word(uint32_t v) {
  return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}
std::string Words(const SimMonitor::UniqueId& id) {
  std::string out;
  for (uint32_t w : id) out += Word(w);
  return out;
}

// A monitor in normal mode with a known identifier and no busy time.
struct IdMonitor {
  SimMonitor monitor;
  IdMonitor() {
    monitor.SetBusyTime({});
    monitor.SetUniqueId(ID);
    monitor.Feed("N#");
  }
};

TEST(SimUniqueId, TheModeAnswersTheIdentifierWithFrdyLow) {
  IdMonitor m;
  EXPECT_EQ(m.monitor.Feed(STUI), "");
  EXPECT_TRUE(m.monitor.UniqueIdMode());
  EXPECT_EQ(m.monitor.Feed(FSR_READ), Word(0));
  EXPECT_EQ(m.monitor.Feed(ID_READS), Words(ID));
  EXPECT_EQ(m.monitor.Feed(SPUI), "");
  EXPECT_FALSE(m.monitor.UniqueIdMode());
  EXPECT_EQ(m.monitor.Feed(FSR_READ), Word(1));
  // The flash is back: erased, all ones.
  EXPECT_EQ(m.monitor.Feed(ID_READS), std::string(16, '\xFF'));
  EXPECT_EQ(m.monitor.Errors(), std::vector<std::string>{});
}

TEST(SimUniqueId, TheFaultAnswersZeros) {
  IdMonitor m;
  sim::SimFaults faults;
  faults.zeroUniqueId = true;
  m.monitor.SetFaults(faults);
  EXPECT_EQ(m.monitor.Feed(STUI + ID_READS + SPUI + FSR_READ), std::string(16, '\0') + Word(1));
}

// Whatever would program the flash before SPUI is a protocol error and changes nothing; once
// the mode is left, the same page goes through.
struct Intrusion {
  const char* name;
  std::string sent;
  std::vector<std::string> errors;
};

class SimUniqueIdIntrusions : public testing::TestWithParam<Intrusion> {};

TEST_P(SimUniqueIdIntrusions, AreErrorsAndProgramNothing) {
  const Intrusion& c = GetParam();
  IdMonitor m;
  m.monitor.Feed(STUI);
  m.monitor.Feed(c.sent);
  EXPECT_EQ(m.monitor.Errors(), c.errors);
  EXPECT_EQ(m.monitor.ProgrammedPages(), std::vector<uint32_t>{});
  EXPECT_EQ(m.monitor.Gpnvm(), 0);
  EXPECT_TRUE(m.monitor.UniqueIdMode());

  m.monitor.Feed(SPUI + WordText(0x00080000, 0x12345678) + CommitText(0));
  EXPECT_EQ(m.monitor.ProgrammedPages(), std::vector<uint32_t>{0});
  EXPECT_EQ(m.monitor.Flash()[0], 0x78);
  EXPECT_EQ(m.monitor.Errors().size(), c.errors.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimUniqueIdIntrusions,
    testing::Values(Intrusion{"PageWithItsCommit",
                              WordText(0x00080000, 0xA5A5A5A5) + WordText(0x00080004, 1) + CommitText(0),
                              {"ERROR: write to 0x00080000 while reading the unique identifier",
                               "ERROR: flash command 0x5A000003 while reading the unique identifier"}},
                    Intrusion{"WritePageCommand",
                              WordText(0x400E0804, 0x5A000101),
                              {"ERROR: flash command 0x5A000101 while reading the unique identifier"}},
                    Intrusion{"GpnvmBit",
                              WordText(0x400E0804, 0x5A00010B),
                              {"ERROR: flash command 0x5A00010B while reading the unique identifier"}}),
    [](const testing::TestParamInfo<Intrusion>& info) { return std::string(info.param.name); });

// Each board has its own identifier, a board plugged in again (a new module) a new one, and the
// fault reaches the fault board only.
TEST(SimUniqueId, EveryBoardHasItsOwn) {
  sim::SimSettings settings;
  settings.boards = 3;
  settings.faults.zeroUniqueId = true;
  settings.faultBoard = 2;
  SimModule sim(settings);
  SimModule again;

  std::set<std::string> answers;
  const std::string readId = "N#" + STUI + ID_READS + SPUI;
  for (SimMonitor* m : {&sim.Board(0).Monitor(), &sim.Board(2).Monitor(), &again.Monitor()}) {
    const std::string answer = m->Feed(readId).substr(2);
    EXPECT_EQ(answer, Words(m->UniqueIdWords()));
    EXPECT_NE(answer, std::string(16, '\0'));
    EXPECT_NE(answer, std::string(16, '\xFF'));
    answers.insert(answer);
  }
  EXPECT_EQ(answers.size(), 3u);
  EXPECT_EQ(sim.Board(1).Monitor().Feed("N#" + STUI + ID_READS + SPUI).substr(2), std::string(16, '\0'));
}

}  // namespace
