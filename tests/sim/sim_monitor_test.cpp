// The simulated boot monitor, driven through its real pseudo-terminal as the tool drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/sim_module.h"
#include "sim_terminal.h"

namespace {

using bootmon_test::CommitText;
using bootmon_test::NoBusyTime;
using bootmon_test::PageText;
using bootmon_test::SimTerminal;
using bootmon_test::WordText;
using sim::SimModule;
using sim::SimMonitor;

// A word that tells page and index apart, with the top bit set so signed printing would show.
uint32_t Pattern(uint32_t page, uint32_t i) {
  return 0x80000000u | page << 16 | i << 2 | 1;
}

void ExpectPage(const std::vector<uint8_t>& flash, uint32_t page, uint32_t (*word)(uint32_t, uint32_t)) {
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t w = word(page, i);
    size_t at = page * 256 + i * 4;
    for (int b = 0; b < 4; ++b)
      ASSERT_EQ(flash[at + b], static_cast<uint8_t>(w >> (8 * b))) << "page " << page << " byte " << at + b;
  }
}

// The flash's busy time has tests of its own (sim_protocol_test.cpp); these send back to back.
class SimMonitorTest : public ::testing::Test {
 protected:
  SimModule sim{NoBusyTime()};
  SimTerminal term{*sim.DetectDevice()};

  // Sends the text and waits until the monitor has taken `commands` commands in all.
  void Send(const std::string& text, size_t commands) {
    term.Send(text);
    ASSERT_TRUE(sim.Monitor().WaitForCommands(commands)) << "monitor saw " << sim.Monitor().CommandCount();
  }
};

TEST_F(SimMonitorTest, NormalModeAnswersLineEnd) {
  EXPECT_FALSE(sim.Monitor().NormalMode());
  Send("N#", 1);
  EXPECT_EQ(term.Read(2), "\n\r");
  EXPECT_TRUE(sim.Monitor().NormalMode());
}

// The queue a flasher builds for a 260-byte image: mode register, two pages with their
// commits, boot-from-flash bit. Each string goes in one write, as the pump sends it.
TEST_F(SimMonitorTest, ImageCommandsLandInFlash) {
  auto word = [](uint32_t page, uint32_t i) -> uint32_t {
    if (page == 0 && i == 0) return 0x44332211;
    return page == 1 && i > 0 ? 0 : Pattern(page, i);
  };
  std::vector<std::string> queue = {"N#W400E0800,00000500#", "W400E0800,00000500#", PageText(0, word),
                                    CommitText(0),           PageText(1, word),     CommitText(1),
                                    "W400E0804,5A00010B#"};
  size_t commands = 0;
  for (const std::string& s : queue) {
    commands += std::count(s.begin(), s.end(), '#');
    Send(s, commands);
  }
  EXPECT_EQ(sim.Monitor().CommandCount(), 2u + 1 + 64 + 1 + 64 + 1 + 1);
  EXPECT_EQ(term.Read(2), "\n\r");  // only N# answers; word writes are silent

  std::vector<uint8_t> flash = sim.Monitor().Flash();
  ASSERT_EQ(flash.size(), 256u * 1024);
  EXPECT_EQ((std::vector<uint8_t>(flash.begin(), flash.begin() + 8)),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x05, 0x00, 0x00, 0x80}));
  ExpectPage(
      flash, 0, +[](uint32_t p, uint32_t i) { return p == 0 && i == 0 ? 0x44332211u : Pattern(p, i); });
  ExpectPage(
      flash, 1, +[](uint32_t p, uint32_t i) { return i == 0 ? Pattern(p, i) : 0u; });
  EXPECT_TRUE(std::all_of(flash.begin() + 512, flash.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(sim.Monitor().ProgrammedPages(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(sim.Monitor().ModeRegister(), 0x500u);
  EXPECT_EQ(sim.Monitor().Gpnvm(), 0b010);
  EXPECT_TRUE(sim.Monitor().Errors().empty());
  EXPECT_EQ(term.ReadWaiting(), "");
}

// The controller's latch knows only the offset within a page: the commit's argument decides
// where the data goes, and latch words not written since the last commit program as 0xFF.
TEST_F(SimMonitorTest, CommitArgumentPicksThePageAndUnwrittenWordsStayErased) {
  Send(WordText(0x00080000, 0x11111111) + WordText(0x00080004, 0x22222222) + CommitText(3), 3);
  Send(PageText(0, Pattern) + CommitText(0), 3 + 65);
  std::vector<uint8_t> flash = sim.Monitor().Flash();
  EXPECT_EQ((std::vector<uint8_t>(flash.begin() + 3L * 256, flash.begin() + 3L * 256 + 12)),
            (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0xFF, 0xFF, 0xFF, 0xFF}));
  ExpectPage(flash, 0, Pattern);
  EXPECT_EQ(sim.Monitor().ProgrammedPages(), (std::vector<uint32_t>{3, 0}));
}

TEST_F(SimMonitorTest, GpnvmBitsSetAndClear) {
  Send("W400E0804,5A00010B#W400E0804,5A00000B#W400E0804,5A00020B#", 3);
  EXPECT_EQ(sim.Monitor().Gpnvm(), 0b111);
  Send("W400E0804,5A00020C#", 4);
  EXPECT_EQ(sim.Monitor().Gpnvm(), 0b011);
  EXPECT_TRUE(sim.Monitor().GpnvmBit(0));
  EXPECT_TRUE(sim.Monitor().GpnvmBit(1));
  EXPECT_FALSE(sim.Monitor().GpnvmBit(2));
  EXPECT_TRUE(sim.Monitor().Errors().empty());
}

// Before "N#" the monitor talks to a person at a terminal: a word read answers text.
TEST_F(SimMonitorTest, TerminalModeReadsWordsAsText) {
  Send(PageText(0, Pattern) + CommitText(0) + "W400E0800,00000500#", 66);
  Send("w00080004,#w400E0800,4#w400E0808,#w20001000,#V#", 66 + 5);
  std::string version = std::string(SimMonitor::VERSION_TEXT) + "\n\r";
  std::string expected = "0x80000005\n\r0x00000500\n\r0x00000001\n\r0x00000000\n\r" + version;
  EXPECT_EQ(term.Read(expected.size()), expected);
}

// Many commands in one write: a whole image at once, as a fast port would deliver it.
TEST_F(SimMonitorTest, ManyCommandsInOneWrite) {
  std::string all;
  for (uint32_t p = 0; p < 8; ++p) all += PageText(p, Pattern) + CommitText(p);
  Send(all, size_t{8} * 65);
  std::vector<uint8_t> flash = sim.Monitor().Flash();
  for (uint32_t p = 0; p < 8; ++p) ExpectPage(flash, p, Pattern);
  EXPECT_EQ(sim.Monitor().ProgrammedPages(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(SimMonitorTest, CloseAndReopenKeepsTheSameModule) {
  Send(WordText(0x00080000, 0xCAFEF00D) + CommitText(0), 2);
  term.Close();
  SimTerminal again(*sim.DetectDevice());
  again.Send("N#");
  ASSERT_TRUE(sim.Monitor().WaitForCommands(3));
  EXPECT_EQ(again.Read(2), "\n\r");
  EXPECT_EQ(sim.Monitor().Flash()[0], 0x0D);
}

// Split delivery, where the terminal cannot be trusted to keep the splits: fed straight into
// the protocol engine at every chunk size, the result matches the single feed.
TEST(SimMonitorFeed, SplitAnywhereGivesTheSameResult) {
  std::string text = "N#" + PageText(0, Pattern) + CommitText(0) + "W400E0804,5A00010B#" + "w00080000,#" +
                     "W400E0804,A5000003#";
  SimMonitor whole;
  whole.SetBusyTime({});
  std::string wholeAnswer = whole.Feed(text);
  for (size_t chunk : {1, 2, 3, 7, 19, 64}) {
    SimMonitor split;
    split.SetBusyTime({});
    std::string answer;
    for (size_t at = 0; at < text.size(); at += chunk)
      answer += split.Feed(std::string_view(text).substr(at, chunk));
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    EXPECT_EQ(answer, wholeAnswer);
    EXPECT_EQ(split.Flash(), whole.Flash());
    EXPECT_EQ(split.Gpnvm(), 0b010);
    EXPECT_EQ(split.CommandCount(), whole.CommandCount());
    EXPECT_EQ(split.Errors(), whole.Errors());
    EXPECT_EQ(split.Received(), text);
  }
  // In normal mode the word read answers 4 raw bytes, least significant first.
  EXPECT_EQ(wholeAnswer, std::string("\n\r\x01\x00\x00\x80", 6) + "ERROR: bad key byte 0xA5\n\r");
}

TEST(SimMonitorFeed, FlashSizeIsConfigurable) {
  sim::SimSettings settings;
  settings.flashSize = 1024;
  settings.busyMs = 0;
  SimModule sim(settings);
  SimMonitor& m = sim.Monitor();
  EXPECT_EQ(m.FlashSize(), 1024u);
  EXPECT_EQ(m.Feed(WordText(0x00080300, 7) + CommitText(3)), "");
  EXPECT_EQ(m.Feed(WordText(0x00080400, 7) + CommitText(4)), "ERROR: page 4 outside the flash\n\r");
  EXPECT_EQ(m.ProgrammedPages(), (std::vector<uint32_t>{3}));
}

struct ErrorCase {
  const char* name;
  std::string input;
  std::string error;
  size_t commands;
  size_t pagesProgrammed = 0;  // before the error
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class SimMonitorErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each protocol error comes back as one line, is recorded, and the monitor keeps going: the
// "N#" sent after it is still answered.
TEST_P(SimMonitorErrors, ReportedRecordedAndSurvived) {
  const ErrorCase& c = GetParam();
  SimModule sim(NoBusyTime());
  SimTerminal term(*sim.DetectDevice());
  term.Send(c.input + "N#");
  ASSERT_TRUE(sim.Monitor().WaitForCommands(c.commands + 1));
  std::string expected = c.error + "\n\r\n\r";
  EXPECT_EQ(term.Read(expected.size()), expected);
  EXPECT_EQ(sim.Monitor().Errors(), std::vector<std::string>{c.error});
  EXPECT_EQ(sim.Monitor().CommandCount(), c.commands + 1);
  EXPECT_TRUE(sim.Monitor().NormalMode());
  EXPECT_EQ(sim.Monitor().ProgrammedPages().size(), c.pagesProgrammed);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, SimMonitorErrors,
    ::testing::Values(
        ErrorCase{"UnknownCommand", "X12#", "ERROR: malformed command \"X12\"", 1},
        ErrorCase{"EmptyCommand", "#", "ERROR: malformed command \"\"", 1},
        ErrorCase{"WriteWithoutValue", "W80000#", "ERROR: malformed command \"W80000\"", 1},
        ErrorCase{"WriteEmptyValue", "W80000,#", "ERROR: malformed command \"W80000,\"", 1},
        ErrorCase{"NineDigitAddress", "W123456789,0#", "ERROR: malformed command \"W123456789,0\"", 1},
        ErrorCase{"NotHex", "W8000G,1#", "ERROR: malformed command \"W8000G,1\"", 1},
        ErrorCase{"LineEndsAdded", "W80000,1\r\n#", "ERROR: malformed command \"W80000,1\\x0D\\x0A\"", 1},
        ErrorCase{"TooLong", std::string(40, 'A') + "#",
                  "ERROR: malformed command \"" + std::string(33, 'A') + "\"...", 1},
        ErrorCase{"BadKeyByte", "W400E0804,A5000003#", "ERROR: bad key byte 0xA5", 1},
        ErrorCase{"CommitNeverWritten", "W400E0804,5A000503#",
                  "ERROR: commit of page 5 that was never written", 1},
        ErrorCase{"SecondCommitOfOneLatch", "W00080000,1#W400E0804,5A000003#W400E0804,5A000003#",
                  "ERROR: commit of page 0 that was never written", 3, 1},
        ErrorCase{"PageOutsideFlash", "W00080000,1#W400E0804,5A040003#", "ERROR: page 1024 outside the flash",
                  2},
        ErrorCase{"UnalignedFlashWrite", "W00080002,1#", "ERROR: unaligned write to 0x00080002", 1},
        ErrorCase{"GpnvmBitMissing", "W400E0804,5A00030B#", "ERROR: GPNVM bit 3 does not exist", 1},
        ErrorCase{"UnsupportedFlashCommand", "W400E0804,5A000007#", "ERROR: unsupported flash command 0x07",
                  1}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

}  // namespace
