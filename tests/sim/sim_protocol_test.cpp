// The simulated monitor's read-back and flash-controller facts that flashing code must obey:
// word reads in each mode, bulk reads of the flash answering zeros, the status register with
// its busy time, get-GPNVM, and the faults a board can be told to show. Driven straight through
// Feed with a clock the test moves, so no case depends on the machine's speed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bootmon/builder.h"
#include "sim/sim_monitor.h"
#include "sim_terminal.h"

namespace {

using bootmon_test::CommitText;
using bootmon_test::PageText;
using bootmon_test::WordText;
using sim::SimFaults;
using sim::SimMonitor;
using namespace std::chrono_literals;

// The word as the monitor sends it in normal mode: 4 bytes, least significant first.
std::string Raw(uint32_t w) {
  return {static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
          static_cast<char>(w >> 24)};
}

uint32_t Word(uint32_t page, uint32_t i) {
  return 0xA0000000u | page << 12 | i;
}

std::string Fsr() {
  return "w400E0808,#";
}

// A monitor in normal mode on a clock that moves only when the test says so.
class Monitor : public ::testing::Test {
 protected:
  Monitor() {
    m.SetClock([this] { return now; });
    EXPECT_EQ(m.Feed("N#"), "\n\r");
  }
  void Wait(std::chrono::microseconds d) { now += d; }
  // Writes page p (words Word(p, i)) and commits it with erase-and-write.
  std::string Program(uint32_t page) { return m.Feed(PageText(page, Word) + CommitText(page)); }
  uint32_t Status() {
    std::string a = m.Feed(Fsr());
    EXPECT_EQ(a.size(), 4u) << a;
    return a.size() == 4 ? static_cast<uint8_t>(a[0]) : 0xFFFFFFFF;
  }
  std::vector<uint8_t> Page(uint32_t page) {
    std::vector<uint8_t> flash = m.Flash();
    return {flash.begin() + std::ptrdiff_t{page} * 256, flash.begin() + std::ptrdiff_t{page + 1} * 256};
  }
  std::vector<uint8_t> Expected(uint32_t page) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 64; ++i)
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(Word(page, i) >> (8 * b)));
    return bytes;
  }

  SimMonitor::TimePoint now = SimMonitor::TimePoint{} + 1h;
  SimMonitor m;
};

// ---------------------------------------------------------------------------------------------
// Word and bulk reads

struct ReadCase {
  const char* name;
  std::string command;
  std::string terminalAnswer;
  std::string normalAnswer;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class SimReads : public ::testing::TestWithParam<ReadCase> {};

// The same memory read in terminal mode (before "N#") and in normal mode.
TEST_P(SimReads, AnswerByMode) {
  const ReadCase& c = GetParam();
  for (bool normal : {false, true}) {
    SCOPED_TRACE(normal ? "normal mode" : "terminal mode");
    SimMonitor m;
    m.SetBusyTime({});
    if (normal) {
      ASSERT_EQ(m.Feed("N#"), "\n\r");
    }
    ASSERT_EQ(m.Feed(PageText(0, Word) + CommitText(0) + PageText(1023, Word) + CommitText(1023) +
                     "W400E0800,00000500#W20001000,44332211#W20001004,88776655#"),
              "");
    EXPECT_EQ(m.Feed(c.command), normal ? c.normalAnswer : c.terminalAnswer);
    EXPECT_TRUE(m.Errors().empty());
  }
}

const std::string ZEROS8(8, '\0');
INSTANTIATE_TEST_SUITE_P(
    Protocol, SimReads,
    ::testing::Values(ReadCase{"FlashWord", "w00080004,#", "0xA0000001\n\r", Raw(0xA0000001)},
                      ReadCase{"FlashWordWithCount", "w00080004,4#", "0xA0000001\n\r", Raw(0xA0000001)},
                      ReadCase{"LastFlashWord", "w000BFFFC,#", "0xA03FF03F\n\r", Raw(0xA03FF03F)},
                      ReadCase{"ErasedFlashWord", "w00080100,#", "0xFFFFFFFF\n\r", Raw(0xFFFFFFFF)},
                      ReadCase{"ModeRegister", "w400E0800,#", "0x00000500\n\r", Raw(0x500)},
                      ReadCase{"StatusRegisterReady", "w400E0808,#", "0x00000001\n\r", Raw(1)},
                      ReadCase{"ResultRegisterUnused", "w400E080C,#", "0x00000000\n\r", Raw(0)},
                      ReadCase{"RamWord", "w20001004,#", "0x88776655\n\r", Raw(0x88776655)},
                      ReadCase{"UnwrittenRam", "w20002000,#", "0x00000000\n\r", Raw(0)},
                      // Bulk reads answer raw bytes in either mode; the flash reads as zeros.
                      ReadCase{"BulkReadOfFlash", "R00080000,8#", ZEROS8, ZEROS8},
                      ReadCase{"BulkReadOfErasedFlash", "R00080100,8#", ZEROS8, ZEROS8},
                      ReadCase{"BulkReadOfRam", "R20001000,8#", "\x11\x22\x33\x44\x55\x66\x77\x88",
                               "\x11\x22\x33\x44\x55\x66\x77\x88"},
                      ReadCase{"BulkReadOfRamUnaligned", "R20001003,3#", "\x44\x55\x66", "\x44\x55\x66"},
                      ReadCase{"BulkReadPastTheFlashEnd", "R000BFFFE,4#", std::string(4, '\0'),
                               std::string(4, '\0')},
                      ReadCase{"BulkReadOfARegister", "R400E0800,4#", std::string("\x00\x05\x00\x00", 4),
                               std::string("\x00\x05\x00\x00", 4)},
                      ReadCase{"BulkReadOfNothing", "R20001000,0#", "", ""}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(SimBulkRead, LongerThanTheMonitorTakesIsAnError) {
  SimMonitor m;
  EXPECT_EQ(m.Feed("R20000000,100001#"), "ERROR: bulk read of 1048577 bytes\n\r");
  EXPECT_EQ(m.Feed("R20000000,#"), "ERROR: malformed command \"R20000000,\"\n\r");
  EXPECT_EQ(m.Errors().size(), 2u);
}

// A whole page read back word by word, in one string of 64 reads, as a verify would.
TEST_F(Monitor, PageReadBackWordByWord) {
  ASSERT_EQ(Program(5), "");
  Wait(SimMonitor::DEFAULT_BUSY_TIME);
  std::string reads, expected;
  for (uint32_t i = 0; i < 64; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "w%08X,#", 0x00080000 + 5 * 256 + 4 * i);
    reads += buf;
    expected += Raw(Word(5, i));
  }
  EXPECT_EQ(m.Feed(reads), expected);
}

// ---------------------------------------------------------------------------------------------
// Status register and busy time

TEST_F(Monitor, ReadyUntilAPageIsProgrammedThenBusyForTheBusyTime) {
  EXPECT_EQ(Status(), SimMonitor::FSR_FRDY);
  ASSERT_EQ(Program(0), "");
  EXPECT_EQ(Status(), 0u);
  Wait(SimMonitor::DEFAULT_BUSY_TIME - 1us);
  EXPECT_EQ(Status(), 0u);
  Wait(1us);
  EXPECT_EQ(Status(), SimMonitor::FSR_FRDY);
  EXPECT_EQ(m.Status(), SimMonitor::FSR_FRDY);
  EXPECT_EQ(Page(0), Expected(0));
  EXPECT_TRUE(m.Errors().empty());
}

TEST_F(Monitor, BusyTimeCanBeSet) {
  m.SetBusyTime(30ms);
  ASSERT_EQ(Program(0), "");
  Wait(29ms);
  EXPECT_EQ(Status(), 0u);
  Wait(1ms);
  EXPECT_EQ(Status(), SimMonitor::FSR_FRDY);
}

struct BusyCase {
  const char* name;
  std::string command;  // sent while the controller is ready
  bool busy;            // FRDY goes to 0 for the busy time
};

void PrintTo(const BusyCase& c, std::ostream* os) {
  *os << c.name;
}

class SimBusyCommands : public Monitor, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(SimBusyCommands, WhichCommandsKeepTheFlashBusy) {
  ASSERT_EQ(m.Feed(GetParam().command), "");
  EXPECT_EQ(Status(), GetParam().busy ? 0u : SimMonitor::FSR_FRDY);
  Wait(SimMonitor::DEFAULT_BUSY_TIME);
  EXPECT_EQ(Status(), SimMonitor::FSR_FRDY);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, SimBusyCommands,
    ::testing::Values(BusyCase{"EraseAndWritePage", WordText(0x00080000, 1) + "W400E0804,5A000003#", true},
                      BusyCase{"WritePage", WordText(0x00080000, 1) + "W400E0804,5A000001#", true},
                      BusyCase{"SetGpnvm", "W400E0804,5A00010B#", true},
                      BusyCase{"ClearGpnvm", "W400E0804,5A00010C#", true},
                      BusyCase{"EraseAll", "W400E0804,5A000005#", true},
                      BusyCase{"GetGpnvm", "W400E0804,5A00000D#", false},
                      BusyCase{"LatchWrite", WordText(0x00080000, 1), false},
                      BusyCase{"ModeRegister", "W400E0800,00000500#", false},
                      BusyCase{"RamWrite", "W20000000,1#", false}),
    [](const ::testing::TestParamInfo<BusyCase>& info) { return info.param.name; });

struct IntrusionCase {
  const char* name;
  std::string busyWith;   // the operation under way
  std::string intrusion;  // what arrives before the busy time is over
  std::string error;
  uint8_t gpnvmAfter;
};

void PrintTo(const IntrusionCase& c, std::ostream* os) {
  *os << c.name;
}

class SimBusyIntrusions : public Monitor, public ::testing::WithParamInterface<IntrusionCase> {};

// Whatever reaches the flash controller while it is busy is a protocol error and spoils the
// operation under way: the page comes out inverted, the GPNVM bit keeps its old value, and a
// command that arrived is dropped.
TEST_P(SimBusyIntrusions, SpoilTheOperationUnderWay) {
  const IntrusionCase& c = GetParam();
  ASSERT_EQ(m.Feed(c.busyWith), "");
  Wait(SimMonitor::DEFAULT_BUSY_TIME - 1us);
  EXPECT_EQ(m.Feed(c.intrusion), c.error + "\n\r");
  EXPECT_EQ(m.Errors(), std::vector<std::string>{c.error});
  EXPECT_EQ(m.Gpnvm(), c.gpnvmAfter);
  if (c.busyWith.find("5A000203") != std::string::npos) {
    std::vector<uint8_t> inverted = Expected(2);
    for (uint8_t& b : inverted) b = static_cast<uint8_t>(~b);
    EXPECT_EQ(Page(2), inverted);
  }
  EXPECT_EQ(Page(3), std::vector<uint8_t>(256, 0xFF));  // a dropped command programs nothing
  // The controller finishes in its own time all the same.
  Wait(1us);
  EXPECT_EQ(Status(), SimMonitor::FSR_FRDY);
}

const std::string PAGE2 = PageText(2, Word) + CommitText(2);
INSTANTIATE_TEST_SUITE_P(
    Protocol, SimBusyIntrusions,
    ::testing::Values(
        IntrusionCase{"LatchWriteDuringAPage", PAGE2, WordText(0x00080300, 7),
                      "ERROR: write to 0x00080300 while the flash is busy with page 2", 0},
        IntrusionCase{"PageCommandDuringAPage", PAGE2, CommitText(3),
                      "ERROR: flash command 0x5A000303 while the flash is busy with page 2", 0},
        IntrusionCase{"GpnvmCommandDuringAPage", PAGE2, "W400E0804,5A00010B#",
                      "ERROR: flash command 0x5A00010B while the flash is busy with page 2", 0},
        IntrusionCase{"GetGpnvmDuringAPage", PAGE2, "W400E0804,5A00000D#",
                      "ERROR: flash command 0x5A00000D while the flash is busy with page 2", 0},
        IntrusionCase{"LatchWriteDuringAGpnvmBit", "W400E0804,5A00010B#", WordText(0x00080300, 7),
                      "ERROR: write to 0x00080300 while the flash is busy with GPNVM bit 1", 0},
        IntrusionCase{"CommandDuringAGpnvmBit", "W400E0804,5A00010B#", "W400E0804,5A00000B#",
                      "ERROR: flash command 0x5A00000B while the flash is busy with GPNVM bit 1", 0}),
    [](const ::testing::TestParamInfo<IntrusionCase>& info) { return info.param.name; });

// One busy spell reports its first stray latch write only, so a whole page sent too early is
// one error line, not 64.
TEST_F(Monitor, AWholePageSentTooEarlyIsOneError) {
  ASSERT_EQ(Program(0), "");
  EXPECT_EQ(m.Feed(PageText(1, Word)), "ERROR: write to 0x00080100 while the flash is busy with page 0\n\r");
  Wait(SimMonitor::DEFAULT_BUSY_TIME);
  // The latch took the words all the same: page 1 programs right once the flash is ready.
  EXPECT_EQ(m.Feed(CommitText(1)), "");
  EXPECT_EQ(Page(1), Expected(1));
  EXPECT_EQ(m.Errors().size(), 1u);
}

// The pace a careful flasher keeps: poll FSR after each page until FRDY, then go on.
TEST_F(Monitor, PollingForReadyBetweenPagesIsClean) {
  for (uint32_t p = 0; p < 4; ++p) {
    ASSERT_EQ(Program(p), "");
    int polls = 0;
    while (Status() != SimMonitor::FSR_FRDY) {
      ++polls;
      Wait(1ms);
    }
    EXPECT_EQ(polls, 4);
  }
  for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(Page(p), Expected(p));
  EXPECT_TRUE(m.Errors().empty());
}

struct PaceCase {
  const char* name;
  std::chrono::microseconds apart;  // between the tool's strings
  bool clean;
};

void PrintTo(const PaceCase& c, std::ostream* os) {
  *os << c.name;
}

class SimPace : public ::testing::TestWithParam<PaceCase> {};

// The flasher's queue sent one string at a time with a fixed gap: the default 50 ms tick (and
// anything longer than the busy time) lands the image; a gap shorter than the busy time is
// caught and leaves the flash wrong.
TEST_P(SimPace, QueueAtAFixedGap) {
  SimMonitor::TimePoint now{};
  SimMonitor m;
  m.SetClock([&] { return now; });
  std::vector<uint8_t> image(3 * 256 + 7);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
  for (const std::string& s : bootmon::BuildFlashCommands(image, 1)) {
    m.Feed(s);
    now += GetParam().apart;
  }
  std::vector<uint8_t> flash = m.Flash();
  image.resize(size_t{4} * 256, 0);
  const bool landed = std::equal(image.begin(), image.end(), flash.begin()) && m.Gpnvm() == 0b011;
  EXPECT_EQ(landed, GetParam().clean);
  EXPECT_EQ(m.Errors().empty(), GetParam().clean);
}

INSTANTIATE_TEST_SUITE_P(Protocol, SimPace,
                         ::testing::Values(PaceCase{"TheDefaultTick", 50ms, true},
                                           PaceCase{"JustTheBusyTime", SimMonitor::DEFAULT_BUSY_TIME, true},
                                           PaceCase{"ShorterThanTheBusyTime",
                                                    SimMonitor::DEFAULT_BUSY_TIME - 1us, false},
                                           PaceCase{"BackToBack", 0us, false}),
                         [](const ::testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Get-GPNVM

TEST_F(Monitor, GetGpnvmPutsTheBitsInTheResultRegister) {
  const std::string get = "W400E0804,5A00000D#w400E080C,#";
  EXPECT_EQ(m.Feed(get), Raw(0));
  for (const char* set : {"W400E0804,5A00010B#", "W400E0804,5A00000B#", "W400E0804,5A00000C#"}) {
    ASSERT_EQ(m.Feed(set), "");
    Wait(SimMonitor::DEFAULT_BUSY_TIME);
  }
  // Until the next get-GPNVM, the result register keeps the last answer.
  EXPECT_EQ(m.Feed("w400E080C,#"), Raw(0));
  EXPECT_EQ(m.Feed(get), Raw(0b010));
  EXPECT_TRUE(m.Errors().empty());
}

// ---------------------------------------------------------------------------------------------
// Refused commands and the board's faults

struct RefusalCase {
  const char* name;
  SimFaults faults;
  std::string command;
  std::string answer;  // the simulated monitor's own error line, for the tool's mistakes only
  uint32_t status;     // FSR read right after
  size_t pages;        // pages programmed
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class SimRefusals : public Monitor, public ::testing::WithParamInterface<RefusalCase> {};

// A refused command sets its FSR bit and leaves FRDY at 1; the bit reads once, then is clear.
// A fault on another page changes nothing: that page programs as usual.
TEST_P(SimRefusals, SetTheirStatusBitOnce) {
  const RefusalCase& c = GetParam();
  m.SetFaults(c.faults);
  EXPECT_EQ(m.Feed(WordText(0x00080000, 0x12345678) + c.command), c.answer);
  EXPECT_EQ(Status(), c.status);
  Wait(SimMonitor::DEFAULT_BUSY_TIME);
  EXPECT_EQ(Status(), SimMonitor::FSR_FRDY);
  EXPECT_EQ(m.ProgrammedPages().size(), c.pages);
  if (c.pages == 0) {
    EXPECT_EQ(Page(4), std::vector<uint8_t>(256, 0xFF));
  }
}

SimFaults Locked(uint32_t page) {
  SimFaults f;
  f.lockedPage = page;
  return f;
}

SimFaults BadCommand(uint32_t page) {
  SimFaults f;
  f.badCommandPage = page;
  return f;
}

constexpr uint32_t READY = SimMonitor::FSR_FRDY;
INSTANTIATE_TEST_SUITE_P(Protocol, SimRefusals,
                         ::testing::Values(RefusalCase{"BadKey",
                                                       {},
                                                       "W400E0804,A5000403#",
                                                       "ERROR: bad key byte 0xA5\n\r",
                                                       READY | SimMonitor::FSR_FCMDE,
                                                       0},
                                           RefusalCase{"UnknownCommand",
                                                       {},
                                                       "W400E0804,5A000407#",
                                                       "ERROR: unsupported flash command 0x07\n\r",
                                                       READY | SimMonitor::FSR_FCMDE,
                                                       0},
                                           RefusalCase{"PageOutsideTheFlash",
                                                       {},
                                                       "W400E0804,5A040003#",
                                                       "ERROR: page 1024 outside the flash\n\r",
                                                       READY | SimMonitor::FSR_FCMDE,
                                                       0},
                                           RefusalCase{"LockedPage", Locked(4), CommitText(4), "",
                                                       READY | SimMonitor::FSR_FLOCKE, 0},
                                           RefusalCase{"BoardRefusesThePage", BadCommand(4), CommitText(4),
                                                       "", READY | SimMonitor::FSR_FCMDE, 0},
                                           RefusalCase{"LockedElsewhere", Locked(5), CommitText(4), "", 0, 1},
                                           RefusalCase{"RefusesElsewhere", BadCommand(5), CommitText(4), "",
                                                       0, 1}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(Monitor, ANewCommandClearsTheLastRefusal) {
  m.SetFaults(Locked(0));
  ASSERT_EQ(m.Feed(WordText(0x00080000, 1) + CommitText(0)), "");
  ASSERT_EQ(m.Feed(WordText(0x00080000, 1) + CommitText(1)), "");
  EXPECT_EQ(Status(), 0u);          // page 1 under way, FLOCKE of page 0 gone
  EXPECT_TRUE(m.Errors().empty());  // the board's faults are not the tool's errors
}

TEST_F(Monitor, BadByteStoresTheInverseOfWhatWasWritten) {
  SimFaults f;
  f.badByte = 0x00080000 + 2 * 256 + 0x41;
  m.SetFaults(f);
  for (uint32_t p = 0; p < 3; ++p) {
    ASSERT_EQ(Program(p), "");
    Wait(SimMonitor::DEFAULT_BUSY_TIME);
  }
  std::vector<uint8_t> wrong = Expected(2);
  wrong[0x41] = static_cast<uint8_t>(~wrong[0x41]);
  EXPECT_EQ(Page(0), Expected(0));
  EXPECT_EQ(Page(1), Expected(1));
  EXPECT_EQ(Page(2), wrong);
  // A read-back sees it in the one word that holds the byte.
  EXPECT_EQ(m.Feed("w00080240,#"), Raw(Word(2, 0x10) ^ 0x0000FF00));
  EXPECT_EQ(m.Feed("w00080244,#"), Raw(Word(2, 0x11)));
  EXPECT_TRUE(m.Errors().empty());
}

TEST_F(Monitor, NeverReadyAfterItsPage) {
  SimFaults f;
  f.neverReadyPage = 1;
  m.SetFaults(f);
  ASSERT_EQ(Program(0), "");
  Wait(SimMonitor::DEFAULT_BUSY_TIME);
  EXPECT_EQ(Status(), SimMonitor::FSR_FRDY);
  ASSERT_EQ(Program(1), "");
  Wait(1h);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(m.Feed(CommitText(2)), "ERROR: flash command 0x5A000203 while the flash is busy with page 1\n\r");
}

}  // namespace
