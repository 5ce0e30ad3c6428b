// The simulated module as a device-access backend: finding the board, its test knobs, the
// dump folder, and the audio device.
#include "sim/sim_module.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>

#include "sim_terminal.h"

namespace {

namespace fs = std::filesystem;
using bootmon::CONFIG_BLOCK_SIZE;
using bootmon::DEVICE_PATH_PREFIX;
using bootmon::DeviceSettings;
using bootmon::INVALID_HANDLE;
using bootmon_test::CommitText;
using bootmon_test::PageText;
using bootmon_test::SimTerminal;
using bootmon_test::WordText;
using sim::SimModule;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fwm-sim-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::array<uint8_t, CONFIG_BLOCK_SIZE> Block(uint8_t seed) {
  std::array<uint8_t, CONFIG_BLOCK_SIZE> b{};
  std::iota(b.begin(), b.end(), seed);
  return b;
}

std::string DefaultPath() {
  return std::string(DEVICE_PATH_PREFIX) + "vid_1209&pid_0001";
}

TEST(SimModuleDetect, ReportsItsTerminalWhileInBootMode) {
  SimModule sim;
  std::optional<std::string> port = sim.DetectDevice();
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, sim.PortName());
  EXPECT_TRUE(port->starts_with("/dev/pts/")) << *port;
  SimTerminal term(*port);
  EXPECT_TRUE(::isatty(term.Fd()));
  EXPECT_EQ(sim.DetectDevice(), port);  // the same board for the life of the module

  sim.SetBootMode(false);
  EXPECT_FALSE(sim.DetectDevice());
  sim.SetBootMode(true);
  EXPECT_EQ(sim.DetectDevice(), port);

  SimModule other;
  EXPECT_NE(other.DetectDevice(), port);
}

// A monitor that stops reading makes the tool's writes back up until they cannot go on;
// once it reads again, everything that waited is taken in order.
TEST(SimModuleKnobs, StoppedReadingBlocksWritesUntilResumed) {
  SimModule sim;
  SimTerminal term(*sim.DetectDevice());
  sim.SetReading(false);
  std::string lots;
  const size_t count = 256 * 1024 / 20;
  for (size_t i = 0; i < count; ++i) lots += WordText(0x20000000 + 4 * (i % 1024), static_cast<uint32_t>(i));
  size_t taken = term.SendWhatFits(lots);
  EXPECT_LT(taken, lots.size());
  EXPECT_EQ(sim.Monitor().CommandCount(), 0u);

  sim.SetReading(true);
  term.Send(std::string_view(lots).substr(taken));
  ASSERT_TRUE(sim.Monitor().WaitForCommands(count));
  EXPECT_EQ(sim.Monitor().Received(), lots);
  EXPECT_TRUE(sim.Monitor().Errors().empty());
}

// The board hangs part-way: it takes in exactly the bytes up to the knob's count and nothing
// after, yet stays plugged in; the module says how much its board took, which the tool's port
// cannot learn from a pseudo-terminal.
TEST(SimModuleKnobs, BoardHangsAfterItsByteCountAndSaysWhatItTook) {
  DeviceSettings settings;
  settings.simFaults.stopReadingAfterBytes = 25;
  SimModule sim(settings);
  const std::string port = *sim.DetectDevice();
  EXPECT_EQ(sim.BytesTakenIn(port), 0u);
  EXPECT_EQ(sim.BytesTakenIn("/dev/null"), std::nullopt);
  SimTerminal term(port);
  const std::string sent = "N#" + WordText(0x20000000, 1) + WordText(0x20000004, 2);
  term.Send(sent);
  ASSERT_TRUE(sim.Monitor().WaitForCommands(2));
  EXPECT_EQ(sim.BytesTakenIn(port), 25u);
  EXPECT_EQ(sim.Monitor().Received(), sent.substr(0, 25));
  EXPECT_EQ(sim.DetectDevice(), port);
  pollfd p{term.Fd(), POLLIN, 0};
  ::poll(&p, 1, 0);
  EXPECT_FALSE(p.revents & POLLHUP) << "the terminal must stay open";
}

TEST(SimModuleKnobs, HangupClosesThePortUnderTheTool) {
  SimModule sim;
  SimTerminal term(*sim.DetectDevice());
  term.Send("N#");
  ASSERT_TRUE(sim.Monitor().WaitForCommands(1));
  sim.Hangup();

  pollfd p{term.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, bootmon_test::SIM_WAIT_MS), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  EXPECT_LT(::write(term.Fd(), "N#", 2), 0);
  EXPECT_FALSE(sim.DetectDevice());
}

// The board unplugged part-way: it takes in exactly the bytes up to the knob's count, then the
// terminal hangs up under the tool and detection no longer finds it.
TEST(SimModuleKnobs, BoardVanishesAfterItsByteCount) {
  DeviceSettings settings;
  settings.simFaults.vanishAfterBytes = 25;
  SimModule sim(settings);
  SimTerminal term(*sim.DetectDevice());
  const std::string sent = "N#" + WordText(0x20000000, 1) + WordText(0x20000004, 2);
  term.Send(sent);
  pollfd p{term.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, bootmon_test::SIM_WAIT_MS), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  ASSERT_TRUE(sim.Board(0).HungUp());
  EXPECT_EQ(sim.Monitor().Received(), sent.substr(0, 25));
  EXPECT_EQ(sim.Monitor().CommandCount(), 2u);
  EXPECT_FALSE(sim.DetectDevice());
  EXPECT_TRUE(sim.DetectAllDevices().empty());
}

// Normal mode through the terminal, as a flasher that checks its work talks to the board:
// poll the status register until the page is done, read words back as raw bytes, and find
// that a bulk read of the flash answers zeros whatever it holds.
TEST(SimModuleReads, ReadBackThroughTheTerminal) {
  SimModule sim;
  SimTerminal term(*sim.DetectDevice());
  term.Send("N#" + WordText(0x00080000, 0x44332211) + WordText(0x00080004, 0x88776655) + CommitText(0));
  ASSERT_EQ(term.Read(2), "\n\r");
  std::string status;
  for (int polls = 0; polls < 10000; ++polls) {
    term.Send("w400E0808,#");
    status = term.Read(4);
    ASSERT_EQ(status.size(), 4u);
    if (status[0] & 1) break;
  }
  EXPECT_EQ(status, std::string("\x01\x00\x00\x00", 4));
  term.Send("w00080000,#w00080004,#R00080000,8#w00080008,#");
  EXPECT_EQ(term.Read(20),
            std::string("\x11\x22\x33\x44\x55\x66\x77\x88") + std::string(8, '\0') + std::string(4, '\xFF'));
  EXPECT_TRUE(sim.Monitor().Errors().empty());
}

// Several boards, each its own terminal and monitor; faults go to the chosen board only.
TEST(SimModuleBoards, EachBoardItsOwnTerminalAndFlash) {
  TempDir dir;
  DeviceSettings settings;
  settings.simBoards = 3;
  settings.simDumpDir = dir.path().string();
  settings.simFaults.lockedPage = 0;
  settings.simFaultBoard = 2;
  SimModule sim(settings);
  ASSERT_EQ(sim.BoardCount(), 3u);
  std::vector<std::string> ports = sim.DetectAllDevices();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(sim.DetectDevice(), ports[0]);
  EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(ports[k], sim.Board(k).PortName());

  for (size_t k = 0; k < 3; ++k) {
    SimTerminal term(ports[k]);
    term.Send(WordText(0x00080000, 0x100 + static_cast<uint32_t>(k)) + CommitText(0));
    ASSERT_TRUE(sim.Board(k).Monitor().WaitForCommands(2));
  }
  EXPECT_EQ(sim.Board(0).Monitor().Flash()[0], 0x00);
  EXPECT_EQ(sim.Board(1).Monitor().Flash()[0], 0xFF);  // its page 0 is locked
  EXPECT_EQ(sim.Board(2).Monitor().Flash()[0], 0x02);
  EXPECT_EQ(ReadFile(dir.path() / "board1" / "flash.bin").substr(0, 2), std::string("\x00\x01", 2));
  EXPECT_EQ(ReadFile(dir.path() / "board2" / "pages"), "");
  EXPECT_EQ(ReadFile(dir.path() / "board3" / "pages"), "0\n");
  EXPECT_FALSE(fs::exists(dir.path() / "flash.bin"));

  // One board gone or out of boot mode leaves the others as they were.
  sim.Board(0).Hangup();
  sim.Board(2).SetBootMode(false);
  EXPECT_EQ(sim.DetectAllDevices(), std::vector<std::string>{ports[1]});
  EXPECT_EQ(sim.DetectDevice(), ports[1]);
  SimTerminal term(ports[1]);
  term.Send("N#");
  EXPECT_EQ(term.Read(2), "\n\r");
}

TEST(SimModuleBoards, OneBoardKeepsTheDumpFolderAsItIs) {
  TempDir dir;
  DeviceSettings settings;
  settings.simDumpDir = dir.path().string();
  SimModule sim(settings);
  EXPECT_EQ(sim.DetectAllDevices(), std::vector<std::string>{*sim.DetectDevice()});
  SimTerminal term(*sim.DetectDevice());
  term.Send(WordText(0x00080000, 1) + CommitText(0));
  ASSERT_TRUE(sim.Monitor().WaitForCommands(2));
  EXPECT_EQ(ReadFile(dir.path() / "pages"), "0\n");
  EXPECT_FALSE(fs::exists(dir.path() / "board1"));
}

TEST(SimModuleDump, WritesWhatTheMonitorHolds) {
  TempDir dir;
  DeviceSettings settings;
  settings.simDumpDir = (dir.path() / "sim").string();  // made when missing
  settings.simBusyMs = 0;                               // pages back to back
  SimModule sim(settings);
  SimTerminal term(*sim.DetectDevice());
  auto word = [](uint32_t page, uint32_t i) { return page * 0x100 + i; };

  // Page 2 before page 0, page 1 never: flash.bin runs to the end of page 2, page 1 erased.
  term.Send(PageText(2, word) + CommitText(2) + PageText(0, word) + CommitText(0) + "W400E0804,5A00010B#");
  ASSERT_TRUE(sim.Monitor().WaitForCommands(131));
  const fs::path out = settings.simDumpDir;
  std::string flash = ReadFile(out / "flash.bin");
  ASSERT_EQ(flash.size(), 3u * 256);
  EXPECT_EQ(flash.substr(0, 8), std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8));
  EXPECT_EQ(flash.substr(256, 256), std::string(256, '\xFF'));
  EXPECT_EQ(flash.substr(512, 8), std::string("\x00\x02\x00\x00\x01\x02\x00\x00", 8));
  EXPECT_EQ(ReadFile(out / "pages"), "2\n0\n");
  EXPECT_EQ(ReadFile(out / "gpnvm"), "GPNVM0=0\nGPNVM1=1\nGPNVM2=0\n");
  EXPECT_EQ(ReadFile(out / "errors"), "");

  term.Send("W400E0804,5A000703#");
  ASSERT_TRUE(sim.Monitor().WaitForCommands(132));
  EXPECT_EQ(ReadFile(out / "errors"), "ERROR: commit of page 7 that was never written\n");
  EXPECT_FALSE(fs::exists(out / "flash.bin.tmp"));
}

// A command-line run exits right after its pump is done: what still waits in the terminal
// when the module goes away is taken in and dumped all the same.
TEST(SimModuleDump, CommandsStillWaitingAtTheEndAreKept) {
  TempDir dir;
  DeviceSettings settings;
  settings.simDumpDir = dir.path().string();
  {
    SimModule sim(settings);
    SimTerminal term(*sim.DetectDevice());
    sim.SetReading(false);
    term.Send(WordText(0x00080000, 0x04030201) + CommitText(0));
  }
  EXPECT_EQ(ReadFile(dir.path() / "flash.bin").substr(0, 8),
            std::string("\x01\x02\x03\x04\xFF\xFF\xFF\xFF", 8));
  EXPECT_EQ(ReadFile(dir.path() / "pages"), "0\n");
}

TEST(SimModuleDump, ConfigBlocksNeverOverwriteEarlierOnes) {
  TempDir dir;
  DeviceSettings settings;
  settings.simDumpDir = dir.path().string();
  std::ofstream(dir.path() / "config-block-2.bin") << "earlier run";
  SimModule sim(settings);
  uint32_t h = sim.OpenAudioUsb(DefaultPath());
  auto first = Block(0), second = Block(100);
  ASSERT_EQ(sim.WriteUsbData(h, first), CONFIG_BLOCK_SIZE);
  sim.ShortenNextWrite(10);
  ASSERT_EQ(sim.WriteUsbData(h, second), 10u);
  sim.CloseHandle(h);
  EXPECT_EQ(ReadFile(dir.path() / "config-block-2.bin"), "earlier run");
  EXPECT_EQ(ReadFile(dir.path() / "config-block-3.bin"), std::string(first.begin(), first.end()));
  EXPECT_EQ(ReadFile(dir.path() / "config-block-4.bin"), std::string(second.begin(), second.begin() + 10));
  EXPECT_FALSE(fs::exists(dir.path() / "flash.bin"));  // the monitor saw nothing to record
}

TEST(SimModuleDump, UnusableFolderIsAnError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  DeviceSettings settings;
  settings.simDumpDir = (dir.path() / "file" / "sub").string();
  EXPECT_THROW(SimModule{settings}, std::runtime_error);
}

struct FilterCase {
  const char* name;
  std::string path;
  bool found;
};

class SimAudioOpen : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SimAudioOpen, AnswersOnlyToTheDefaultIds) {
  DeviceSettings settings;
  settings.defaultVid = 0x1209;
  settings.defaultPid = 0xA0F1;
  SimModule sim(settings);
  uint32_t h = sim.OpenAudioUsb(GetParam().path);
  EXPECT_EQ(h != INVALID_HANDLE, GetParam().found);
  EXPECT_EQ(sim.OpenHandles().size(), GetParam().found ? 1u : 0u);
}

const std::string P = DEVICE_PATH_PREFIX;
INSTANTIATE_TEST_SUITE_P(
    Filters, SimAudioOpen,
    ::testing::Values(FilterCase{"Default", P + "vid_1209&pid_a0f1", true},
                      FilterCase{"UpperCaseAsTheUsbBackendReadsIt", P + "VID_1209&PID_A0F1", true},
                      FilterCase{"OtherProduct", P + "vid_1209&pid_a0f2", false},
                      FilterCase{"OtherVendor", P + "vid_1208&pid_a0f1", false},
                      FilterCase{"BarePrefix", P, false}, FilterCase{"NoPrefix", "vid_1209&pid_a0f1", false},
                      FilterCase{"TrailingText", P + "vid_1209&pid_a0f1#", false},
                      FilterCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(SimAudio, KeepsBlocksAndTracksHandles) {
  SimModule sim;
  uint32_t a = sim.OpenAudioUsb(DefaultPath());
  uint32_t b = sim.OpenAudioUsb(DefaultPath());
  ASSERT_NE(a, INVALID_HANDLE);
  ASSERT_NE(b, INVALID_HANDLE);
  EXPECT_NE(a, b);
  EXPECT_EQ(sim.OpenHandles(), (std::vector<uint32_t>{a, b}));

  auto one = Block(1), two = Block(2);
  EXPECT_EQ(sim.WriteUsbData(a, one), CONFIG_BLOCK_SIZE);
  sim.ShortenNextWrite(1000);
  EXPECT_EQ(sim.WriteUsbData(b, two), 1000u);
  EXPECT_EQ(sim.WriteUsbData(b, two), CONFIG_BLOCK_SIZE);  // the knob holds for one write only

  auto blocks = sim.Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], std::vector<uint8_t>(one.begin(), one.end()));
  EXPECT_EQ(blocks[1], std::vector<uint8_t>(two.begin(), two.begin() + 1000));
  EXPECT_EQ(blocks[2], std::vector<uint8_t>(two.begin(), two.end()));

  sim.CloseHandle(a);
  sim.CloseHandle(b);
  EXPECT_TRUE(sim.OpenHandles().empty());
  EXPECT_EQ(sim.OpenCount(), 2u);
  EXPECT_EQ(sim.StrayCloses(), 0u);

  // A released handle takes nothing more, and releasing it twice is noticed.
  EXPECT_EQ(sim.WriteUsbData(a, one), 0u);
  EXPECT_EQ(sim.WriteUsbData(INVALID_HANDLE, one), 0u);
  sim.CloseHandle(a);
  EXPECT_EQ(sim.StrayCloses(), 1u);
  EXPECT_EQ(sim.Blocks().size(), 3u);
}

}  // namespace
